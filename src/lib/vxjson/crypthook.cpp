/*
 * Hands the address of libc::Crypt to SetCryptFunction when called.
 */
#include "lib/vxjson/crypthook.h"

#include "lib/libc/crypt.h"
#include "lib/vxjson/algebra.h"

namespace tavrin::vxjson {

void InstallCryptComparison() { SetCryptFunction(&libc::Crypt); }

}  // namespace tavrin::vxjson
