// What the tests of the disk send and check, written once: SCSI operation
// codes, sense keys and additional sense codes, request builders for the
// block commands, fixed-format sense checks and big-endian fields.
#ifndef TESTS_SUPPORT_SCSI_H
#define TESTS_SUPPORT_SCSI_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <vector>

#include "sim/bench.h"

namespace sdtest::scsi {

// Operation codes, as the initiator sends them.
inline constexpr std::uint8_t kTestUnitReady = 0x00;
inline constexpr std::uint8_t kRequestSense = 0x03;
inline constexpr std::uint8_t kInquiry = 0x12;
inline constexpr std::uint8_t kModeSense6 = 0x1A;
inline constexpr std::uint8_t kStartStopUnit = 0x1B;
inline constexpr std::uint8_t kPreventAllow = 0x1E;
inline constexpr std::uint8_t kReadCapacity = 0x25;
inline constexpr std::uint8_t kRead10 = 0x28;
inline constexpr std::uint8_t kWrite10 = 0x2A;
inline constexpr std::uint8_t kVerify10 = 0x2F;

// Sense keys.
inline constexpr std::uint8_t kNoSense = 0x0;
inline constexpr std::uint8_t kNotReady = 0x2;
inline constexpr std::uint8_t kMediumError = 0x3;
inline constexpr std::uint8_t kHardwareError = 0x4;
inline constexpr std::uint8_t kIllegalRequest = 0x5;
inline constexpr std::uint8_t kUnitAttention = 0x6;
inline constexpr std::uint8_t kDataProtect = 0x7;

// Additional sense codes.
inline constexpr std::uint8_t kAscNone = 0x00;
inline constexpr std::uint8_t kAscInvalidOpcode = 0x20;
inline constexpr std::uint8_t kAscLbaOutOfRange = 0x21;
inline constexpr std::uint8_t kAscLunNotSupported = 0x25;
inline constexpr std::uint8_t kAscWriteProtected = 0x27;
inline constexpr std::uint8_t kAscMediumMayHaveChanged = 0x28;
inline constexpr std::uint8_t kAscMediumNotPresent = 0x3A;

// The fixed sense format: its response code (current error, valid), where
// the key, the additional length, the code and its qualifier stand.
inline constexpr std::uint8_t kFixedCurrentValid = 0xF0;
inline constexpr std::size_t kSenseKeyAt = 2;
inline constexpr std::uint8_t kSenseKeyMask = 0x0F;
inline constexpr std::size_t kAdditionalLengthAt = 7;
inline constexpr std::uint8_t kAdditionalLength = 0x0B;  // an 18-byte record
inline constexpr std::size_t kAscAt = 12;
inline constexpr std::size_t kAscqAt = 13;
inline constexpr std::size_t kSenseLeast = kAscqAt + 1;

// A sense key with its additional sense code.
struct Sense {
  std::uint8_t key;
  std::uint8_t asc;
  bool operator==(const Sense&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Sense& s) {
  return out << "key " << int{s.key} << " asc 0x" << std::hex << int{s.asc} << std::dec;
}

// The key and code of a fixed-format record; {0xFF, 0xFF} when it is too
// short to hold them.
inline Sense SenseOf(const std::vector<std::uint8_t>& sense) {
  if (sense.size() < kSenseLeast) return {0xFF, 0xFF};
  return {static_cast<std::uint8_t>(sense[kSenseKeyAt] & kSenseKeyMask), sense[kAscAt]};
}

// A whole fixed-format record: valid current error, 18 bytes, the key and
// code given, qualifier 0.
inline void ExpectFixedSense(const std::vector<std::uint8_t>& sense, std::uint8_t key, std::uint8_t asc) {
  ASSERT_GE(sense.size(), kSenseLeast);
  EXPECT_EQ(sense[0], kFixedCurrentValid);
  EXPECT_EQ(sense[kSenseKeyAt] & kSenseKeyMask, key);
  EXPECT_EQ(sense[kAdditionalLengthAt], kAdditionalLength);
  EXPECT_EQ(sense[kAscAt], asc);
  EXPECT_EQ(sense[kAscqAt], 0x00);
}

// The sense the port fetched for a request after its CHECK CONDITION.
inline void ExpectAutoSense(const sim::Request& request, std::uint8_t key, std::uint8_t asc) {
  ASSERT_TRUE(request.sense_fetched) << "no REQUEST SENSE followed the CHECK CONDITION";
  ExpectFixedSense(request.sense, key, asc);
}

inline std::uint32_t BigEndian32(const std::vector<std::uint8_t>& data, std::size_t at) {
  return std::uint32_t{data[at]} << 24 | std::uint32_t{data[at + 1]} << 16 | std::uint32_t{data[at + 2]} << 8 |
         data[at + 3];
}

// What a buffer holds before the driver sees it, so that untouched bytes show.
inline constexpr std::uint8_t kFill = 0xEE;

// A request with any CDB; its buffer holds kFill. A WRITE(10) with data is
// marked as data out.
inline sim::RequestPtr Request(const std::vector<std::uint8_t>& cdb, std::uint32_t length, UCHAR target = 0,
                               UCHAR lun = 0) {
  sim::RequestPtr request = sim::MakeScsiRequest({}, length, target, lun);
  request->srb.CdbLength = static_cast<UCHAR>(cdb.size());
  std::copy(cdb.begin(), cdb.end(), request->srb.Cdb);
  if (length > 0 && !cdb.empty() && cdb[0] == kWrite10) request->srb.SrbFlags = SRB_FLAGS_DATA_OUT;
  request->data.assign(length, kFill);
  return request;
}

// The same request without the port's automatic REQUEST SENSE: nothing
// acknowledges the condition, and the driver's result is left for an
// explicit REQUEST SENSE.
inline sim::RequestPtr WithoutAutoSense(sim::RequestPtr request) {
  request->srb.SenseInfoBufferLength = 0;
  return request;
}

}  // namespace sdtest::scsi

#endif  // TESTS_SUPPORT_SCSI_H
