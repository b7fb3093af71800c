// Byte checks that keep image files the stb decoders mishandle away from them. Images reach the
// program from outside (files in a repository, tool results, chats), and stb trusts some of their
// fields; every caller of stb asks SafeForImageDecoders first, even to read a size.
#pragma once

#include <string_view>

namespace talmo::base::image {

// False for files stb would read out of bounds or through a null pointer on (JPEG Huffman tables
// whose code counts exceed 256, PNGs whose first data chunk is empty) or would allocate far more
// than their size for (a PNG data chunk announcing more bytes than the file holds). Also false
// for an empty file or one too long for stb's int lengths.
bool SafeForImageDecoders(std::string_view bytes);

}  // namespace talmo::base::image
