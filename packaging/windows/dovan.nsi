; The per-user installer: no administrator rights, everything under the user's own folders and
; HKCU. Built by scripts/package --windows:
;   makensis -DSOURCE_DIR=<build-win> -DOUT_FILE=<setup.exe> -DVERSION=<x.y.z> dovan.nsi
; The uninstaller removes what the installer made; the user's data (%APPDATA%\Dovan) goes only
; when asked (/REMOVEDATA, or yes to the question), received files never.
; The program is 64-bit, and so is the installer (a 64-bit system may lack the 32-bit layer).
Target amd64-unicode
!include FileFunc.nsh
!include LogicLib.nsh

!ifndef SOURCE_DIR | OUT_FILE | VERSION
  !error "SOURCE_DIR, OUT_FILE and VERSION must be given"
!endif
!ifdef FAST
  SetCompressor zlib
!else
  SetCompressor /SOLID lzma
!endif

!define UNINST_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Dovan"

Name "Dovan"
OutFile "${OUT_FILE}"
RequestExecutionLevel user
InstallDir "$LOCALAPPDATA\Programs\Dovan"
InstallDirRegKey HKCU "Software\Dovan" "InstallDir"
ShowInstDetails nevershow
ShowUninstDetails nevershow

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Section "Dovan"
  SetShellVarContext current
  SetOutPath "$INSTDIR"
  File "/oname=dovan.exe" "${SOURCE_DIR}/dovan.exe"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortcut "$SMPROGRAMS\Dovan.lnk" "$INSTDIR\dovan.exe"

  ; Links from notifications and the browser (dovan://…) start the program, which hands them
  ; to the running one.
  WriteRegStr HKCU "Software\Classes\dovan" "" "URL:Dovan"
  WriteRegStr HKCU "Software\Classes\dovan" "URL Protocol" ""
  WriteRegStr HKCU "Software\Classes\dovan\DefaultIcon" "" "$INSTDIR\dovan.exe,0"
  WriteRegStr HKCU "Software\Classes\dovan\shell\open\command" "" '"$INSTDIR\dovan.exe" "%1"'

  WriteRegStr HKCU "Software\Dovan" "InstallDir" "$INSTDIR"
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayName" "Dovan"
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINST_KEY}" "Publisher" "Dovan"
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayIcon" "$INSTDIR\dovan.exe"
  WriteRegStr HKCU "${UNINST_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINST_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINST_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINST_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINST_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
  SetShellVarContext current
  Delete "$INSTDIR\dovan.exe"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\Dovan.lnk"
  DeleteRegKey HKCU "Software\Classes\dovan"
  DeleteRegKey HKCU "${UNINST_KEY}"
  DeleteRegKey HKCU "Software\Dovan"
  ; The program's autostart entry would name a program that is gone.
  DeleteRegValue HKCU "Software\Microsoft\Windows\CurrentVersion\Run" "Dovan"

  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/REMOVEDATA" $R1
  ${If} ${Errors}
    ${If} ${Silent}
      Return
    ${EndIf}
    MessageBox MB_YESNO|MB_DEFBUTTON2 "同时删除 Dovan 的数据（已配对的手机、设置和日志）吗？收到的文件不会删除。" IDYES +2
    Return
  ${EndIf}
  RMDir /r "$APPDATA\Dovan"
SectionEnd
