// The signing key store's seeds kept in the user's credential store: the key store (vuz_core)
// lies below the credential store (proofstate), so the program installs this bridge at start.
#pragma once

namespace talmo::nativeproof {

// Makes vuz_core's key store keep its seeds in proofstate's DefaultCredentialStore(), looked up
// on every call (a store a test installs later is the one used).
void InstallCredentialSeedStore();

}  // namespace talmo::nativeproof
