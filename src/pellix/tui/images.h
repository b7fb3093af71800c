// Inline images in the transcript: which image protocol the terminal speaks, the escape sequence
// that shows an image in a box of cells, how many rows and columns the image will cover, and the
// footprint marker with which image rows travel through the transcript.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace pellix::tui {

enum ImageProtocol : int {
  ImageProtoNone = 0,    // the text placeholder is shown
  ImageProtoITerm2 = 1,  // ESC]1337;File=...BEL
  ImageProtoKitty = 2,   // ESC_G...ST with a PNG payload
};

// The record separator that opens an image's first row and makes up each further row it covers.
inline constexpr char kImageFootprintMark = '\x1e';

// The protocol for this process: PELLIX_INLINE_IMAGES when it names one, else from TERM,
// TERM_PROGRAM and KITTY_WINDOW_ID.
ImageProtocol DetectImageProtocol();
// The sequence that deletes every inline image, for a terminal that draws them with the kitty
// protocol; empty elsewhere (tmux takes the sequence for the pane's title).
std::string_view DeleteImagesSequence();

// The escape sequence that shows the image in at most cols x rows cells (a limit below 1 is no
// limit); empty for ImageProtoNone or an unknown protocol. The media type is not consulted.
std::string RenderInlineImageScaled(ImageProtocol protocol, std::string_view image,
                                    std::string_view media_type, int cols, int rows);

// Pixel width and height from the image's header; (0, 0) when neither PNG, JPEG nor GIF.
std::pair<int, int> ImageDimensions(std::string_view image);

// Height of a terminal cell over its width: PELLIX_CELL_ASPECT within 0.5..5, else 2.
double CellAspectRatio();

// (rows, columns) the image covers in a box of cols columns and at most rows rows (rows < 1: no
// height limit); (0, 0) when the image cannot be measured or cols < 1.
std::pair<int, int> InlineImageFootprint(std::string_view image, int cols, int rows);

// The marker that begins an image's first row: RS, the width in cells, RS.
std::string imageFootprintMarker(int cols);

// Reads a row's marker: (number, rest). Rows without a leading RS give (0, row); a leading RS
// without a valid number and a second RS gives (0, row without its first RS).
std::pair<int, std::string_view> parseImageFootprint(std::string_view row);

// The protocol sequences themselves.
std::string renderITerm2(std::string_view image, int cols, int rows);
std::string renderKitty(std::string_view image, int cols, int rows);
// The image as PNG: PNG bytes unchanged, other images decoded and re-encoded, and the bytes as
// they came when that fails.
std::string kittyEnsurePNG(std::string_view image);

}  // namespace pellix::tui
