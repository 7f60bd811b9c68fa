// A scripted iSCSI initiator for the target's tests: it builds request
// PDUs, feeds them to an iscsi::Connection and splits what comes back into
// PDUs, checking the digests when they are in force.
#ifndef TESTS_SUPPORT_ISCSI_INITIATOR_H
#define TESTS_SUPPORT_ISCSI_INITIATOR_H

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tools/iscsi/pdu.h"
#include "tools/iscsi/target.h"

namespace iscsi_test {

using iscsi::Opcode;
using iscsi::Pdu;

using KeyList = std::vector<std::pair<std::string, std::string>>;

// Each pair becomes "key=value" followed by a NUL, so {{"A","1"},{"B","2"}} gives the 8 bytes
// A=1\0B=2\0; an empty list gives no bytes.
inline std::vector<std::uint8_t> Keys(const KeyList& keys) {
  std::vector<std::uint8_t> bytes;
  for (const auto& [k, v] : keys) {
    bytes.insert(bytes.end(), k.begin(), k.end());
    bytes.push_back('=');
    bytes.insert(bytes.end(), v.begin(), v.end());
    bytes.push_back(0);
  }
  return bytes;
}

// Splits on NUL and keeps the text of the last pair even if no NUL ends it; a pair without '=' is
// dropped, and a repeated key keeps its last value, so "A=1\0A=2\0X" yields {A: 2}.
inline std::map<std::string, std::string> ParseKeys(const std::vector<std::uint8_t>& data) {
  std::map<std::string, std::string> keys;
  std::string text(data.begin(), data.end());
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t nul = text.find('\0', at);
    if (nul == std::string::npos) nul = text.size();
    const std::string pair = text.substr(at, nul - at);
    const std::size_t eq = pair.find('=');
    if (eq != std::string::npos) keys[pair.substr(0, eq)] = pair.substr(eq + 1);
    at = nul + 1;
  }
  return keys;
}

// Byte 0 carries the opcode with the immediate bit ORed in and byte 1 the flags; every other
// header field keeps the value of a default Pdu.
inline Pdu Request(Opcode op, std::uint8_t flags, std::uint32_t itt, bool immediate = false) {
  Pdu pdu;
  pdu.bhs[0] = static_cast<std::uint8_t>(static_cast<std::uint8_t>(op) | (immediate ? iscsi::kImmediateBit : 0));
  pdu.bhs[1] = flags;
  pdu.SetU32(iscsi::field::kInitiatorTaskTag, itt);
  return pdu;
}

class Initiator {
 public:
  explicit Initiator(iscsi::Connection& connection) : connection_(connection) {}

  // Set by LoginNormal from the target's answer; Encode applies them to every PDU it builds, while
  // Split checks them only once the full-feature login response has been seen.
  bool header_digest = false;
  bool data_digest = false;
  bool open = true;
  // Login sends the current value without advancing it; each Command takes it and then increments
  // it.
  std::uint32_t cmd_sn = 1;

  // Fills in the data segment length and the AHS length (in 4-byte words) from the PDU itself, so
  // callers never set them; the header digest covers BHS plus AHS, and the data digest covers the
  // zero-padded data, so a PDU with no data has no data digest.
  std::vector<std::uint8_t> Encode(const Pdu& pdu_in) const {
    Pdu pdu = pdu_in;
    iscsi::Put24(pdu.bhs, iscsi::field::kDataSegmentLength, static_cast<std::uint32_t>(pdu.data.size()));
    pdu.bhs[iscsi::field::kTotalAhsLength] = static_cast<std::uint8_t>(pdu.ahs.size() / 4);
    std::vector<std::uint8_t> bytes(pdu.bhs.begin(), pdu.bhs.end());
    bytes.insert(bytes.end(), pdu.ahs.begin(), pdu.ahs.end());
    if (header_digest) PutCrc(bytes, iscsi::Crc32c(bytes));
    if (!pdu.data.empty()) {
      std::vector<std::uint8_t> padded = pdu.data;
      padded.resize(iscsi::Padded(padded.size()), 0);
      bytes.insert(bytes.end(), padded.begin(), padded.end());
      if (data_digest) PutCrc(bytes, iscsi::Crc32c(padded));
    }
    return bytes;
  }

  // Sends raw bytes; returns the PDUs that came back.
  std::vector<Pdu> SendBytes(const std::vector<std::uint8_t>& bytes) {
    std::vector<std::uint8_t> out;
    // The AND keeps open false from the first Receive that returned false onward.
    open = connection_.Receive(bytes, out) && open;
    return Split(out);
  }
  std::vector<Pdu> Send(const Pdu& pdu) { return SendBytes(Encode(pdu)); }

  // One PDU expected back.
  Pdu SendOne(const Pdu& pdu) {
    std::vector<Pdu> got = Send(pdu);
    // A count other than one fails the test without stopping it; the first PDU is returned, or an
    // empty Pdu when none came back.
    EXPECT_EQ(got.size(), 1u);
    return got.empty() ? Pdu{} : got.front();
  }

  Pdu Login(std::uint8_t csg, std::uint8_t nsg, bool transit, const KeyList& keys, std::uint16_t tsih = 0) {
    // Bits 2-3 hold the current stage and bits 0-1 the next one, so Login(1, 3, true, …) sends
    // transit | 0x04 | 0x03; login requests always use task tag 0x10 and are immediate.
    Pdu pdu =
        Request(Opcode::kLoginRequest,
                static_cast<std::uint8_t>((transit ? iscsi::login::kTransitBit : 0) | csg << 2 | nsg), 0x10, true);
    pdu.bhs[iscsi::login::kIsid] = 0x80;
    pdu.bhs[iscsi::login::kIsid + 5] = 0x01;
    iscsi::Put16(pdu.bhs, iscsi::login::kTsih, tsih);
    pdu.SetU32(iscsi::field::kCmdSn, cmd_sn);
    pdu.data = Keys(keys);
    return SendOne(pdu);
  }

  // A login to the full feature phase with these operational keys.
  void LoginNormal(const KeyList& operational = {}, const std::string& target = iscsi::kDefaultTargetName) {
    // Two steps: stage 0 to 1 with the naming and security keys, then 1 to 3 with the operational
    // keys; a failing ASSERT returns from this function early.
    Pdu first = Login(0, 1, true,
                      {{"InitiatorName", "iqn.2026-12.test:initiator"},
                       {"TargetName", target},
                       {"SessionType", "Normal"},
                       {"AuthMethod", "None"}});
    ASSERT_EQ(StatusOf(first), 0) << std::hex << StatusOf(first);
    Pdu second = Login(1, 3, true, operational);
    ASSERT_EQ(StatusOf(second), 0);
    ASSERT_TRUE(connection_.FullFeature());
    const auto keys = ParseKeys(second.data);
    // A digest is on only when the final login response names exactly "CRC32C".
    header_digest = keys.count("HeaderDigest") && keys.at("HeaderDigest") == "CRC32C";
    data_digest = keys.count("DataDigest") && keys.at("DataDigest") == "CRC32C";
  }

  // Status class in the high byte and detail in the low byte; 0 means the login step succeeded.
  static std::uint16_t StatusOf(const Pdu& login_response) {
    return static_cast<std::uint16_t>(login_response.bhs[iscsi::login::kStatusClass] << 8 |
                                      login_response.bhs[iscsi::login::kStatusDetail]);
  }

  Pdu Command(std::uint32_t itt, std::vector<std::uint8_t> cdb, bool read, bool write, std::uint32_t length,
              std::vector<std::uint8_t> immediate = {}, bool final = true) {
    std::uint8_t flags = final ? iscsi::kFinalBit : 0;
    if (read) flags |= iscsi::command::kReadBit;
    if (write) flags |= iscsi::command::kWriteBit;
    Pdu pdu = Request(Opcode::kScsiCommand, flags, itt);
    pdu.SetU32(iscsi::command::kExpectedLength, length);
    pdu.SetU32(iscsi::field::kCmdSn, cmd_sn++);
    // Shorter CDBs are padded with zeros and longer ones cut to the 16 bytes of the header field.
    cdb.resize(16);
    std::copy(cdb.begin(), cdb.end(), pdu.bhs.begin() + iscsi::command::kCdb);
    pdu.data = std::move(immediate);
    return pdu;
  }

  // Static, so it neither reads nor advances cmd_sn; the transfer tag and buffer offset are sent
  // exactly as given.
  static Pdu DataOut(std::uint32_t itt, std::uint32_t ttt, std::uint32_t offset, std::vector<std::uint8_t> data,
                     bool final) {
    Pdu pdu = Request(Opcode::kDataOut, final ? iscsi::kFinalBit : 0, itt);
    pdu.SetU32(iscsi::field::kTargetTransferTag, ttt);
    pdu.SetU32(iscsi::data::kBufferOffset, offset);
    pdu.data = std::move(data);
    return pdu;
  }

 private:
  // Least significant byte first; GetCrc reads the same order back.
  static void PutCrc(std::vector<std::uint8_t>& bytes, std::uint32_t crc) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(crc >> (8 * i)));
  }
  static std::uint32_t GetCrc(const std::uint8_t* b) {
    return std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 | std::uint32_t{b[3]} << 24;
  }

  std::vector<Pdu> Split(const std::vector<std::uint8_t>& out) {
    std::vector<Pdu> pdus;
    std::size_t at = 0;
    while (at < out.size()) {
      // A tail shorter than a header fails the test and ends the split.
      EXPECT_GE(out.size() - at, iscsi::kBhsLength);
      if (out.size() - at < iscsi::kBhsLength) break;
      Pdu pdu;
      std::copy_n(out.begin() + static_cast<std::ptrdiff_t>(at), iscsi::kBhsLength, pdu.bhs.begin());
      // Taken before this PDU is examined, so the full-feature login response itself is parsed
      // without digests and only the PDUs after it are checked.
      const bool digests = after_login_;
      std::size_t next = at + iscsi::kBhsLength;
      if (digests && header_digest) {
        EXPECT_EQ(GetCrc(&out[next]), iscsi::Crc32c(std::span(&out[at], iscsi::kBhsLength))) << "header digest";
        next += 4;
      }
      const std::uint32_t length = iscsi::Get24(pdu.bhs, iscsi::field::kDataSegmentLength);
      pdu.data.assign(out.begin() + static_cast<std::ptrdiff_t>(next),
                      out.begin() + static_cast<std::ptrdiff_t>(next + length));
      const std::size_t padded = iscsi::Padded(length);
      if (digests && data_digest && length > 0) {
        EXPECT_EQ(GetCrc(&out[next + padded]), iscsi::Crc32c(std::span(&out[next], padded))) << "data digest";
        next += 4;
      }
      // Skips the padding after the data, so the next PDU starts on the following 4-byte boundary.
      at = next + padded;
      // The low two flag bits are the next stage; only a transit to full feature turns digest
      // checking on, and nothing turns it off again.
      if (pdu.Op() == Opcode::kLoginResponse && (pdu.Flags() & 0x03) == iscsi::login::kFullFeature &&
          (pdu.Flags() & iscsi::login::kTransitBit))
        after_login_ = true;
      pdus.push_back(std::move(pdu));
    }
    return pdus;
  }

  iscsi::Connection& connection_;
  bool after_login_ = false;
};

}  // namespace iscsi_test

#endif  // TESTS_SUPPORT_ISCSI_INITIATOR_H
