// The ChannelData message of RFC 5766 section 11.4: channel number, data
// length, data, padding to four bytes.
#pragma once

#include "common/error.h"
#include "stun/errors.h"
#include "turn/proto/attributes.h"

#include <cstdint>
#include <span>
#include <vector>

namespace turn::proto {

inline constexpr size_t channelDataHeaderSize = 4;

inline const Error ErrInvalidChannelNumber = Error::New("channel number not in [0x4000, 0x7FFF]");
inline const Error ErrBadChannelDataLength = Error::New("channelData length != len(Data)");
// A frame shorter than its header fails with stun::ErrUnexpectedEOF.

// True when b holds at least a header, its length field fits in the bytes
// after the header, and its channel number is in range (a STUN message starts
// with the bits 00, a ChannelData frame with 01). Bytes that pass always
// decode without error.
bool IsChannelData(std::span<const uint8_t> b);

// A ChannelData frame. Fill it either by setting Data and Number and calling
// Encode (Raw is then the frame to send), or by setting Raw and calling
// Decode, or with Decode(frame) straight from a read buffer. After decoding,
// Data refers into the decoded bytes (no copy). Raw keeps its storage across
// encodes, so a record reused for many frames stops allocating.
class ChannelData {
 public:
  std::span<const uint8_t> Data;
  int Length = 0;  // the length field as received; set by Decode only
  ChannelNumber Number;
  std::vector<uint8_t> Raw;

  ChannelData() = default;
  // Copies rebase Data onto the copy's Raw when it referred into Raw.
  ChannelData(const ChannelData& other);
  ChannelData& operator=(const ChannelData& other);
  ChannelData(ChannelData&&) noexcept = default;
  ChannelData& operator=(ChannelData&&) noexcept = default;

  // Rewrites Raw from its start: header, Data, zero padding to four bytes.
  // Data may refer into Raw itself (re-encoding a decoded frame).
  void Encode();
  // Decodes Raw.
  Error Decode();
  // Decodes an external frame without copying it: Data refers into frame,
  // Raw is left untouched.
  Error Decode(std::span<const uint8_t> frame);
  // Writes Number and the length of Data into the first 4 bytes of Raw.
  void WriteHeader();
  // Empties Raw and Data (keeping storage) and sets Length to 0.
  void Reset();

 private:
  void grow(size_t n);
};

}  // namespace turn::proto
