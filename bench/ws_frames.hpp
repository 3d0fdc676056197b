#pragma once

// The benchmarks' WebSocket clients read the socket in large chunks and split
// the frames themselves, so that the harness costs little beside the server
// it measures. Frames from a server are never masked.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include <boost/asio/buffer.hpp>

namespace varrow::bench {

class FrameSplitter {
 public:
  // Where the next read goes; the buffer doubles when it is full.
  boost::asio::mutable_buffer space() {
    if (filled_ == buffer_.size()) buffer_.resize(buffer_.size() * 2);
    return boost::asio::buffer(buffer_.data() + filled_, buffer_.size() - filled_);
  }
  void filled(std::size_t n) { filled_ += n; }

  // Hands the payload of each whole frame to `on_frame`, in order, and keeps
  // a partial one for the next read. False at a frame that is not one
  // unmasked text frame: the service sends one per record, nothing else.
  template <class OnFrame>
  bool split(OnFrame&& on_frame) {
    std::size_t at = 0;
    bool sound = true;
    for (;;) {
      if (filled_ - at < 2) break;
      const unsigned char* p = buffer_.data() + at;
      if (p[0] != 0x81 || (p[1] & 0x80) != 0) {
        sound = false;
        break;
      }
      std::size_t header = 2;
      std::uint64_t length = p[1] & 0x7F;
      if (length == 126) {
        header = 4;
        if (filled_ - at < header) break;
        length = (std::uint64_t{p[2]} << 8) | p[3];
      } else if (length == 127) {
        header = 10;
        if (filled_ - at < header) break;
        length = 0;
        for (int i = 2; i < 10; ++i) length = (length << 8) | p[i];
      }
      if (filled_ - at < header + length) break;
      on_frame(std::string_view(reinterpret_cast<const char*>(p + header), length));
      at += header + length;
    }
    std::copy(buffer_.begin() + static_cast<std::ptrdiff_t>(at), buffer_.begin() + static_cast<std::ptrdiff_t>(filled_),
              buffer_.begin());
    filled_ -= at;
    return sound;
  }

 private:
  std::vector<unsigned char> buffer_ = std::vector<unsigned char>(256 * 1024);
  std::size_t filled_ = 0;
};

}  // namespace varrow::bench
