#include "lib/libc/crypthook.h"

#include "lib/libc/crypt.h"
#include "lib/vxjson/algebra.h"

namespace tavrin::libc {

void InstallCryptComparison() { vxjson::SetCryptFunction(&Crypt); }

}  // namespace tavrin::libc
