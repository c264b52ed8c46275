// Plugs the password-hash scheme into the crypt-aware comparison of
// configuration values, so that a stored "$6$" or bcrypt hash equals its
// clear text. Called once at start-up, before configurations are compared.
#pragma once

namespace tavrin::libc {

void InstallCryptComparison();

}  // namespace tavrin::libc
