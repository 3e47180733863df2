// Text crossing into and out of the Win32 W API: the program speaks UTF-8, Windows UTF-16.
// No Windows header here, so callers outside win/ code never pull one in through this file.
#pragma once

#include <string>
#include <string_view>

namespace dovan::win {

// Invalid input never throws: unpaired surrogates and broken UTF-8 become U+FFFD.
std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// The system's own message for a Win32 error code (GetLastError, WSAGetLastError), in UTF-8,
// without the trailing line break; "Win32 error N" when the system has none.
std::string win_error_text(unsigned long code);

// Appends one argument to a command line the way CommandLineToArgvW and the C runtime read
// it back: quoted when it holds a blank or a quote, backslashes before a quote doubled.
void append_argument(std::wstring& line, std::wstring_view arg);

// The std::errc value (as int) nearest to a Win32 or Winsock error code; EIO when none fits.
int win_errc(unsigned long code);

}  // namespace dovan::win
