// Sealing a secret for the signed-in user before it goes to disk. Windows seals it with the
// Data Protection API, bound to the user's account, so a copied file opens for nobody else.
// On Linux the protection is the file mode (0600 inside a 0700 folder) and the sealed form
// is the secret itself, byte for byte.
#pragma once

#include "common/result.h"
#include "common/text.h"

namespace dovan {

Result<Bytes> protect_secret(ByteView plain);
// An empty blob, a failed unsealing and an empty secret are all failures.
Result<Bytes> unprotect_secret(ByteView blob);

}  // namespace dovan
