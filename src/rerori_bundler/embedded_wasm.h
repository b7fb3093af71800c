// The pod runtime module carried inside the program (built from rerori/ for wasm32-wasi): whether
// it is there, its size and SHA-256, and fresh copies of its bytes. Pods are made from it, and
// every per-commit VUZ artifact is a copy of it with custom sections appended.
#pragma once

#include <cstdint>
#include <string>

namespace talmo::rerori_bundler {

// True when the program carries a module (a non-empty one).
bool HasEmbeddedWASM();
// The module's size in bytes.
int64_t EmbeddedWASMSize();
// SHA-256 of the module's bytes as 64 lower-case hexadecimal digits, without prefix.
std::string EmbeddedWASMHash();
// A fresh copy of the module's bytes (empty when none is carried); the caller may change it.
std::string TemplateWASM();

}  // namespace talmo::rerori_bundler
