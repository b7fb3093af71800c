/*
 * Buffers raw reads from the byte stream and cuts them into lines: Next serves what buf_ already
 * holds from start_ on, and reads another chunk only when that yields nothing.
 */
#include "watchtower/line_scanner.h"

namespace talmo::watchtower {
namespace {

void dropCR(std::string* s) {
  if (!s->empty() && s->back() == '\r') s->pop_back();
}

}  // namespace

bool LineScanner::Next(std::string* line) {
  for (;;) {
    size_t lf = buf_.find('\n', start_);
    if (lf != std::string::npos && lf - start_ <= kMaxLine) {
      line->assign(buf_, start_, lf - start_);
      start_ = lf + 1;
      dropCR(line);
      return true;
    }
    // Reached only when no line feed lies within the first kMaxLine + 1 unread bytes. Exactly
    // 65536 unread bytes still wait, since their line feed may come next.
    if (buf_.size() - start_ > kMaxLine) {
      line->assign(buf_, start_, kMaxLine);
      start_ += kMaxLine;
      return true;
    }
    if (eof_) {
      if (start_ >= buf_.size()) return false;
      line->assign(buf_, start_);
      start_ = buf_.size();
      dropCR(line);
      return true;
    }
    // Keep only the unread part before reading more.
    buf_.erase(0, start_);
    start_ = 0;
    char chunk[16384];
    auto n = in_.Read(chunk);
    if (!n || *n == 0) {
      eof_ = true;
    } else {
      buf_.append(chunk, *n);
    }
  }
}

}  // namespace talmo::watchtower
