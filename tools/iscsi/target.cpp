/*
 * Runs one iSCSI target connection as a byte-driven state machine. Receive appends incoming bytes,
 * cuts out each complete PDU by the lengths in its header, checks digests once in full feature
 * phase and passes the PDU to Handle, which routes it to the login handlers or the full-feature
 * handlers. Every reply is appended to the caller's out buffer through Send, and StampStatus gives
 * all replies the shared StatSn, ExpCmdSn and MaxCmdSn counters. Login moves through the security
 * and operational stages and gathers negotiated values in pending_, which are copied to
 * negotiated_ only when the connection enters full feature phase. SCSI commands become Task
 * entries in tasks_ that collect their Data-Out from immediate data, unsolicited data and R2Ts,
 * and RunReadyTasks runs them in arrival order on the portal's backend and answers with Data-In
 * and SCSI Response PDUs.
 */
#include "tools/iscsi/target.h"

#include <algorithm>
#include <charconv>
#include <string_view>
#include <utility>

#include "tools/iscsi/chap.h"

namespace iscsi {
namespace {

// The largest data segment accepted during login, before any is declared.
constexpr std::uint32_t kLoginSegmentLength = 8192;
// A key list split over login or text PDUs may not grow past this.
constexpr std::size_t kMaxKeyText = 64 * 1024;
// Number of random bytes in each CHAP challenge sent as CHAP_C.
constexpr std::size_t kChallengeLength = 16;
// Written into every Logout response. DefaultTime2Wait is never answered below kTime2Wait, and
// DefaultTime2Retain is always answered with kTime2Retain.
constexpr std::uint16_t kTime2Wait = 2;
constexpr std::uint16_t kTime2Retain = 0;

// Values compared against the initiator's keys and sent back in answers; every comparison is exact
// and case-sensitive.
constexpr std::string_view kYes = "Yes";
constexpr std::string_view kNo = "No";
constexpr std::string_view kNone = "None";
constexpr std::string_view kCrc32c = "CRC32C";
constexpr std::string_view kChap = "CHAP";
constexpr std::string_view kNotUnderstood = "NotUnderstood";
constexpr std::string_view kReject = "Reject";
constexpr std::string_view kIrrelevant = "Irrelevant";

// Serial number arithmetic on 32-bit sequence numbers.
bool SerialLess(std::uint32_t a, std::uint32_t b) { return a != b && static_cast<std::int32_t>(a - b) < 0; }

// Parses a decimal number, or a hexadecimal one with a 0x prefix. Trailing characters, an empty
// string and values above 32 bits all give nullopt; for example "0x200" gives 512 and "512k" gives
// nullopt.
std::optional<std::uint32_t> Number(std::string_view text) {
  std::uint64_t value = 0;
  int base = 10;
  // The size check means a bare "0x" is parsed in base 10 and then fails on the x, because the
  // parse does not reach the end.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // The value is parsed into 64 bits so that an oversized number is caught by the range check;
  // anything too large even for 64 bits makes from_chars report an error.
  if (error != std::errc{} || end != text.data() + text.size() || value > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

// Splits a comma-separated value into views of text, so text must outlive the result. At least one
// item is always returned: "" gives one empty item and "a,,b" gives "a", "" and "b".
std::vector<std::string_view> List(std::string_view text) {
  std::vector<std::string_view> items;
  while (true) {
    const std::size_t comma = text.find(',');
    items.push_back(text.substr(0, comma));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return items;
}

// True only when one whole list item equals item, so "CHAP" is not found in "CHAPX,None".
bool Contains(std::string_view list, std::string_view item) {
  for (std::string_view v : List(list))
    if (v == item) return true;
  return false;
}

// "key=value\0key=value\0": nullopt when a pair is malformed.
std::optional<std::vector<std::pair<std::string, std::string>>> ParseKeys(std::string_view text) {
  // Pairs stay in arrival order and duplicates are kept; Find later sees only the first of them.
  std::vector<std::pair<std::string, std::string>> keys;
  while (!text.empty()) {
    const std::size_t nul = text.find('\0');
    const std::string_view pair = text.substr(0, nul);
    // When no NUL ends the last pair, the rest of the text is taken as that pair and the loop
    // ends.
    text.remove_prefix(nul == std::string_view::npos ? text.size() : nul + 1);
    if (pair.empty()) continue;  // padding
    const std::size_t equals = pair.find('=');
    // A pair without '=' or with an empty key fails the whole list, while an empty value such as
    // "key=" is accepted.
    if (equals == std::string_view::npos || equals == 0) return std::nullopt;
    keys.emplace_back(pair.substr(0, equals), pair.substr(equals + 1));
  }
  return keys;
}

// The inverse of ParseKeys: each pair becomes key=value followed by a NUL. An empty list gives no
// bytes, so the PDU is sent without a data segment.
std::vector<std::uint8_t> EncodeKeys(const std::vector<std::pair<std::string, std::string>>& keys) {
  std::vector<std::uint8_t> bytes;
  for (const auto& [key, value] : keys) {
    bytes.insert(bytes.end(), key.begin(), key.end());
    bytes.push_back('=');
    bytes.insert(bytes.end(), value.begin(), value.end());
    bytes.push_back('\0');
  }
  return bytes;
}

// Returns the value of the first pair with this key, as a pointer into keys that stays valid while
// keys is unchanged.
const std::string* Find(const std::vector<std::pair<std::string, std::string>>& keys, std::string_view key) {
  for (const auto& [k, v] : keys)
    if (k == key) return &v;
  return nullptr;
}

// Returns the LUN number for the backend; for example, LUN bytes 00 03 00 00 00 00 00 00 give 3.
// 0xFF serves as the number for every other encoding.
std::uint8_t LunOf(const Pdu& pdu) {
  // Peripheral device addressing of a single-level LUN; anything else is
  // handed on as a LUN that does not exist.
  const std::uint8_t method = pdu.bhs[field::kLun];
  bool rest_zero = true;
  // Bytes 2 to 7 of the LUN field must all be zero for the single-level form.
  for (std::size_t i = field::kLun + 2; i < field::kLun + 8; ++i) rest_zero = rest_zero && pdu.bhs[i] == 0;
  if (method == 0 && rest_zero) return pdu.bhs[field::kLun + 1];
  return 0xFF;
}

}  // namespace

// A SCSI command from arrival to response.
struct Connection::Task {
  std::uint32_t itt = 0;
  std::uint32_t cmd_sn = 0;
  // The raw LUN field is kept so that R2T and Data-In PDUs can echo it unchanged.
  std::array<std::uint8_t, 8> lun_field{};
  // The request handed to the backend; data_out fills up as Data-Out arrives.
  ScsiTask scsi;
  std::uint32_t received = 0;         // data bytes in so far
  std::uint32_t unsolicited_end = 0;  // unsolicited data may reach this offset
  bool unsolicited_open = false;      // unsolicited Data-Out still expected
  std::uint32_t ttt = kReservedTag;   // of the R2T outstanding
  std::uint32_t burst_end = 0;        // the outstanding R2T's end offset
  // Numbers this task's R2Ts from 0 upward; the count is kept per task.
  std::uint32_t r2t_sn = 0;
  bool failed = false;  // answered as a target failure when its turn comes
  // A failed task is ready at once, so it can be answered in turn. Reads and commands with no data
  // are also ready at once. A write is ready only when every expected byte has arrived.
  bool Ready() const { return failed || !scsi.write || received == scsi.expected_length; }
};

// A nonzero challenge_seed makes the CHAP challenges repeatable; zero seeds the generator from
// std::random_device instead.
Portal::Portal(TargetConfig config, Backend& backend)
    : config_(std::move(config)), backend_(backend), random_(config_.challenge_seed) {
  if (config_.challenge_seed == 0) random_.seed(std::random_device{}());
}

// Returns the current value and then advances. The counter skips 0 when it wraps, because a zero
// TSIH in a login request is what FirstLogin requires for a new session.
std::uint16_t Portal::NewTsih() {
  const std::uint16_t tsih = next_tsih_++;
  if (next_tsih_ == 0) next_tsih_ = 1;
  return tsih;
}

// Each byte is the low 8 bits of one draw from random_.
std::vector<std::uint8_t> Portal::NewChallenge(std::size_t length) {
  std::vector<std::uint8_t> bytes(length);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(random_());
  return bytes;
}

// The pending defaults are capped by the portal's configuration, so the limits hold even when the
// initiator never negotiates the burst keys.
Connection::Connection(Portal& portal, std::string portal_address)
    : portal_(portal), portal_address_(std::move(portal_address)) {
  pending_.first_burst = std::min(pending_.first_burst, portal_.Config().first_burst);
  pending_.max_burst = std::min(pending_.max_burst, portal_.Config().max_burst);
}

Connection::~Connection() = default;

// ---------------------------------------------------------------------------
// Framing.

std::optional<std::size_t> Connection::FrameLength() const {
  // Works out the full frame size from the header alone: the BHS, the AHS words times 4, the
  // header digest, the padded segment, and a data digest when the segment is not empty. For
  // example, no AHS, a 5-byte segment and both digests give 48+4+8+4 = 64. Digests count only in
  // full feature phase, the only phase in which negotiated_ applies; fewer than 48 bytes give
  // nullopt.
  const std::size_t available = in_.size() - in_start_;
  if (available < kBhsLength) return std::nullopt;
  const std::span<const std::uint8_t> bhs(in_.data() + in_start_, kBhsLength);
  const bool digests = phase_ == Phase::kFullFeature;
  const std::uint32_t segment = Get24(bhs, field::kDataSegmentLength);
  std::size_t length = kBhsLength + std::size_t{bhs[field::kTotalAhsLength]} * 4;
  if (digests && negotiated_.header_digest) length += kDigestLength;
  length += Padded(segment);
  if (digests && negotiated_.data_digest && segment > 0) length += kDigestLength;
  return length;
}

bool Connection::Receive(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& out) {
  if (phase_ == Phase::kClosed) return false;
  in_.insert(in_.end(), bytes.begin(), bytes.end());
  while (phase_ != Phase::kClosed) {
    // A partial header waits for the next call with the bytes kept in in_.
    if (in_.size() - in_start_ < kBhsLength) break;
    const std::span<const std::uint8_t> bhs(in_.data() + in_start_, kBhsLength);
    Pdu header;
    std::copy(bhs.begin(), bhs.end(), header.bhs.begin());
    // A data segment longer than this side declared is refused before it is
    // buffered.
    const std::uint32_t segment = Get24(bhs, field::kDataSegmentLength);
    // During login nothing has been declared yet, so the fixed login limit applies.
    const std::uint32_t limit =
        phase_ == Phase::kFullFeature ? portal_.Config().max_recv_data_segment : kLoginSegmentLength;
    // The check happens before the frame is complete, so a huge declared length ends the
    // connection instead of making in_ grow.
    if (segment > limit) {
      Reject(header, reject::kProtocolError, out);
      Close();
      break;
    }
    // FrameLength cannot return nullopt here, because at least kBhsLength bytes were checked
    // above.
    const std::size_t length = *FrameLength();
    if (in_.size() - in_start_ < length) break;
    const std::span<const std::uint8_t> frame(in_.data() + in_start_, length);
    // The frame is consumed before it is handled, so a handler that closes the connection leaves
    // no half-read PDU behind.
    in_start_ += length;
    const bool digests = phase_ == Phase::kFullFeature;
    std::size_t at = kBhsLength;
    Pdu pdu = header;
    const std::size_t ahs = std::size_t{bhs[field::kTotalAhsLength]} * 4;
    pdu.ahs.assign(frame.begin() + at, frame.begin() + at + ahs);
    at += ahs;
    if (digests && negotiated_.header_digest) {
      // The header digest covers the BHS and any AHS.
      const std::uint32_t expected = Crc32c(frame.subspan(0, at));
      // The digest is read least significant byte first, the same order in which Send writes it.
      const std::uint32_t got = std::uint32_t{frame[at]} | std::uint32_t{frame[at + 1]} << 8 |
                                std::uint32_t{frame[at + 2]} << 16 | std::uint32_t{frame[at + 3]} << 24;
      at += kDigestLength;
      if (expected != got) {  // nothing in the header can be trusted: the connection ends
        if (portal_.log) portal_.log("header digest error: connection closed");
        Close();
        break;
      }
    }
    // pdu.data holds only the declared segment bytes, without padding.
    pdu.data.assign(frame.begin() + at, frame.begin() + at + segment);
    if (digests && negotiated_.data_digest && segment > 0) {
      const std::size_t padded = Padded(segment);
      // The data digest covers the data together with its padding bytes.
      const std::uint32_t expected = Crc32c(frame.subspan(at, padded));
      const std::size_t d = at + padded;
      const std::uint32_t got = std::uint32_t{frame[d]} | std::uint32_t{frame[d + 1]} << 8 |
                                std::uint32_t{frame[d + 2]} << 16 | std::uint32_t{frame[d + 3]} << 24;
      if (expected != got) {
        Reject(pdu, reject::kDataDigestError, out);
        // Without error recovery the command it belonged to cannot finish.
        Close();
        break;
      }
    }
    // Handlers may change phase_ (to closed or to full feature), and the loop condition and the
    // digest choice for the next frame follow that change.
    Handle(pdu, out);
  }
  // Consumed bytes are dropped all at once when nothing is left; otherwise they are erased only
  // past 64 KiB, so a partial frame is not moved on every call.
  if (in_start_ == in_.size()) {
    in_.clear();
    in_start_ = 0;
  } else if (in_start_ > 1 << 16) {
    in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(in_start_));
    in_start_ = 0;
  }
  // Once the connection is closed, queued tasks are dropped without responses.
  if (phase_ == Phase::kClosed) tasks_.clear();
  return phase_ != Phase::kClosed;
}

// The length field is set from data.size(), so callers never fill it in. Only the BHS and data are
// written; pdu.ahs is not sent.
void Connection::Send(Pdu pdu, std::vector<std::uint8_t>& out) {
  Put24(pdu.bhs, field::kDataSegmentLength, static_cast<std::uint32_t>(pdu.data.size()));
  // The phase is read at send time. That is why the last login response, sent before phase_
  // changes, goes out without digests.
  const bool digests = phase_ == Phase::kFullFeature;
  auto put_digest = [&out](std::uint32_t crc) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(crc >> (8 * i)));
  };
  const std::size_t start = out.size();
  out.insert(out.end(), pdu.bhs.begin(), pdu.bhs.end());
  if (digests && negotiated_.header_digest)
    put_digest(Crc32c(std::span<const std::uint8_t>(out.data() + start, kBhsLength)));
  // With no data there is no padding and no data digest, which matches FrameLength's segment > 0
  // condition on the receiving side.
  if (pdu.data.empty()) return;
  const std::size_t data_start = out.size();
  out.insert(out.end(), pdu.data.begin(), pdu.data.end());
  // The segment is padded with zeros to a multiple of 4, and the data digest covers those zeros.
  out.resize(data_start + Padded(pdu.data.size()), 0);
  if (digests && negotiated_.data_digest)
    put_digest(Crc32c(std::span<const std::uint8_t>(out.data() + data_start, out.size() - data_start)));
}

// Only PDUs that carry status pass advance, so StatSn counts status responses. MaxCmdSn is
// ExpCmdSn + queue_depth - 1; for example, ExpCmdSn 10 and depth 8 give 17, a window of 8
// commands.
void Connection::StampStatus(Pdu& pdu, bool advance) {
  pdu.SetU32(field::kStatSn, stat_sn_);
  if (advance) ++stat_sn_;
  pdu.SetU32(field::kExpCmdSn, exp_cmd_sn_);
  pdu.SetU32(field::kMaxCmdSn, exp_cmd_sn_ + portal_.Config().queue_depth - 1);
}

void Connection::Reject(const Pdu& rejected, std::uint8_t reason, std::vector<std::uint8_t>& out) {
  if (portal_.log)
    portal_.log("reject: opcode 0x" + std::to_string(rejected.bhs[0] & kOpcodeMask) + " reason " +
                std::to_string(reason));
  // The reserved ITT marks a Reject that answers no task. The data segment is a copy of the
  // rejected 48-byte header, so the initiator can match it.
  Pdu pdu = MakePdu(Opcode::kReject, kFinalBit);
  pdu.bhs[reject::kReason] = reason;
  pdu.SetU32(field::kInitiatorTaskTag, kReservedTag);
  StampStatus(pdu, true);
  pdu.data.assign(rejected.bhs.begin(), rejected.bhs.end());
  Send(std::move(pdu), out);
}

// During login every opcode other than Login Request fails the login and closes the connection.
void Connection::Handle(Pdu& pdu, std::vector<std::uint8_t>& out) {
  const Opcode op = pdu.Op();
  if (phase_ == Phase::kLogin) {
    if (op == Opcode::kLoginRequest) {
      HandleLogin(pdu, out);
    } else {
      // Only login PDUs belong to the login phase.
      LoginFailure(pdu, login::kInvalidDuringLogin, out);
    }
    return;
  }
  switch (op) {
    case Opcode::kScsiCommand:
      // Discovery sessions may only use text and logout exchanges, so SCSI commands are refused.
      if (discovery_) {
        Reject(pdu, reject::kProtocolError, out);
        return;
      }
      HandleCommand(pdu, out);
      break;
    case Opcode::kDataOut: HandleDataOut(pdu, out); break;
    case Opcode::kNopOut: HandleNop(pdu, out); break;
    case Opcode::kTaskManagement: HandleTaskManagement(pdu, out); break;
    case Opcode::kTextRequest: HandleText(pdu, out); break;
    case Opcode::kLogoutRequest: HandleLogout(pdu, out); break;
    case Opcode::kLoginRequest:  // the session is already logged in
      Reject(pdu, reject::kProtocolError, out);
      break;
    case Opcode::kSnack:  // no error recovery: nothing is kept to send again
      Reject(pdu, reject::kSnackReject, out);
      break;
    default: Reject(pdu, reject::kCommandNotSupported, out); break;
  }
}

// ---------------------------------------------------------------------------
// Login.

void Connection::LoginFailure(const Pdu& request, std::uint16_t status, std::vector<std::uint8_t>& out) {
  if (portal_.log) portal_.log("login refused: status 0x" + std::to_string(status));
  // Flags 0 means no transit and stage 0. StatSn is not advanced, and the connection always closes
  // after this response.
  Pdu pdu = MakePdu(Opcode::kLoginResponse, 0);
  std::copy_n(request.bhs.begin() + login::kIsid, login::kIsidLength, pdu.bhs.begin() + login::kIsid);
  pdu.SetU32(field::kInitiatorTaskTag, request.Itt());
  StampStatus(pdu, false);
  pdu.bhs[login::kStatusClass] = static_cast<std::uint8_t>(status >> 8);
  pdu.bhs[login::kStatusDetail] = static_cast<std::uint8_t>(status);
  Send(std::move(pdu), out);
  Close();
}

bool Connection::FirstLogin(const Pdu& request, const Keys& keys, std::vector<std::uint8_t>& out) {
  // Set first, so that later PDUs of this login skip FirstLogin and are checked against the
  // recorded ISID.
  login_started_ = true;
  std::copy_n(request.bhs.begin() + login::kIsid, login::kIsidLength, isid_.begin());
  // A minimum version above the one supported is refused.
  if (request.bhs[login::kVersionMin] > login::kVersion) {
    LoginFailure(request, login::kUnsupportedVersion, out);
    return false;
  }
  if (Get16(request.bhs, login::kTsih) != 0) {
    // One connection per session: there is no session to add it to.
    LoginFailure(request, login::kSessionDoesNotExist, out);
    return false;
  }
  // ExpCmdSn starts at the CmdSn of the first login PDU.
  exp_cmd_sn_ = request.U32(field::kCmdSn);
  const std::string* initiator = Find(keys, "InitiatorName");
  const std::string* type = Find(keys, "SessionType");
  const std::string* target = Find(keys, "TargetName");
  if (initiator == nullptr || initiator->empty()) {
    LoginFailure(request, login::kMissingParameter, out);
    return false;
  }
  // A missing SessionType counts as Normal.
  if (type != nullptr && *type != "Normal" && *type != "Discovery") {
    LoginFailure(request, login::kSessionTypeNotSupported, out);
    return false;
  }
  discovery_ = type != nullptr && *type == "Discovery";
  if (!discovery_) {
    // A normal session must name exactly the configured target.
    if (target == nullptr) {
      LoginFailure(request, login::kMissingParameter, out);
      return false;
    }
    if (*target != portal_.Config().target_name) {
      LoginFailure(request, login::kNotFound, out);
      return false;
    }
  }
  if (portal_.log) portal_.log("login: " + *initiator + (discovery_ ? " (discovery)" : " to " + *target));
  return true;
}

// Returns a login status to fail with, or nullopt to go on, and adds the target's keys to answer.
// auth_ moves from kChapChosen after AuthMethod, to kChallengeSent after CHAP_A, to kPassed after
// a verified CHAP_R.
std::optional<std::uint16_t> Connection::Security(const Keys& keys, Keys& answer) {
  const TargetConfig& config = portal_.Config();
  for (const auto& [key, value] : keys) {
    if (key == "AuthMethod") {
      // When CHAP is required, CHAP must appear among the offered methods. Otherwise only None is
      // accepted, so an offer of CHAP alone is answered with Reject and the login fails.
      if (config.ChapRequired()) {
        if (!Contains(value, kChap)) return login::kAuthenticationFailure;
        auth_ = Auth::kChapChosen;
        answer.emplace_back(key, kChap);
      } else if (Contains(value, kNone)) {
        auth_ = Auth::kNone;
        answer.emplace_back(key, kNone);
      } else {
        answer.emplace_back(key, kReject);
        return login::kAuthenticationFailure;
      }
    } else if (key == "CHAP_A") {
      if (auth_ != Auth::kChapChosen) return login::kInitiatorError;
      // The offered algorithm list must include the MD5 algorithm number.
      if (!Contains(value, std::to_string(kChapMd5))) return login::kAuthenticationFailure;
      chap_id_ = portal_.NewChapId();
      // Each CHAP_A draws a new identifier and challenge, which are kept for checking the
      // response.
      chap_challenge_ = portal_.NewChallenge(kChallengeLength);
      answer.emplace_back("CHAP_A", std::to_string(kChapMd5));
      answer.emplace_back("CHAP_I", std::to_string(chap_id_));
      answer.emplace_back("CHAP_C", EncodeHex(chap_challenge_));
      auth_ = Auth::kChallengeSent;
    } else if (key == "CHAP_I" || key == "CHAP_C") {
      // The initiator asks the target to prove itself: no secret is kept for that.
      return login::kAuthenticationFailure;
    } else if (key == "CHAP_N" || key == "CHAP_R") {
      // A name or response sent before any challenge is an initiator error.
      if (auth_ != Auth::kChallengeSent) return login::kInitiatorError;
    }
  }
  // The response is checked after the whole loop, so CHAP_N and CHAP_R may come in any order, even
  // in the same list as CHAP_A.
  if (auth_ == Auth::kChallengeSent) {
    const std::string* name = Find(keys, "CHAP_N");
    const std::string* response = Find(keys, "CHAP_R");
    if (name != nullptr || response != nullptr) {
      // A name without a response, or a response without a name, fails authentication.
      if (name == nullptr || response == nullptr) return login::kAuthenticationFailure;
      const auto got = DecodeBinary(*response);
      const auto expected = ChapResponse(chap_id_, config.chap_secret, chap_challenge_);
      // Both the user name and the decoded response must match. The four-iterator std::equal also
      // requires equal lengths, so a shorter response fails.
      const bool passed =
          *name == config.chap_user && got && std::equal(got->begin(), got->end(), expected.begin(), expected.end());
      if (!passed) return login::kAuthenticationFailure;
      auth_ = Auth::kPassed;
      if (portal_.log) portal_.log("CHAP passed for " + *name);
    }
  }
  return std::nullopt;
}

void Connection::Operational(const Keys& keys, Keys& answer) {
  const TargetConfig& config = portal_.Config();
  for (const auto& [key, value] : keys) {
    if (key == "HeaderDigest" || key == "DataDigest") {
      // The first of CRC32C or None in the initiator's order is chosen. When neither is offered
      // the answer is Reject and the digest stays off.
      std::string_view chosen = kReject;
      for (std::string_view v : List(value))
        if (v == kCrc32c || v == kNone) {
          chosen = v;
          break;
        }
      (key == "HeaderDigest" ? pending_.header_digest : pending_.data_digest) = chosen == kCrc32c;
      answer.emplace_back(key, chosen);
    } else if (key == "MaxRecvDataSegmentLength") {
      const auto n = Number(value);
      // This is the initiator's receive limit, stored as the send limit, and it gets no answer.
      // Values below 512 or unparsable values are ignored and keep the earlier setting; larger
      // ones are capped to the 24-bit length field.
      if (n && *n >= 512) pending_.send_segment = std::min<std::uint32_t>(*n, kMaxDataSegmentField);
    } else if (key == "MaxBurstLength" || key == "FirstBurstLength") {
      const auto n = Number(value);
      // A bad or too-small burst value is answered with Reject and leaves pending_ unchanged.
      if (!n || *n < 512) {
        answer.emplace_back(key, kReject);
        continue;
      }
      if (key == "MaxBurstLength") {
        // The answer is the smaller of the two sides; for example, an offer of 262144 against a
        // configured 65536 gives 65536.
        pending_.max_burst = std::min(*n, config.max_burst);
        answer.emplace_back(key, std::to_string(pending_.max_burst));
      } else {
        pending_.first_burst = std::min(*n, config.first_burst);
        answer.emplace_back(key, std::to_string(pending_.first_burst));
      }
    } else if (key == "ImmediateData") {
      // Yes only when the initiator says Yes; anything else, including a bad value, gives No.
      pending_.immediate_data = value == kYes;
      answer.emplace_back(key, pending_.immediate_data ? kYes : kNo);
    } else if (key == "InitialR2T") {
      // Yes unless the initiator says exactly No.
      pending_.initial_r2t = value != kNo;
      answer.emplace_back(key, pending_.initial_r2t ? kYes : kNo);
    } else if (key == "DataPDUInOrder" || key == "DataSequenceInOrder") {
      answer.emplace_back(key, kYes);  // the result is Yes when either side says Yes
    } else if (key == "MaxOutstandingR2T" || key == "MaxConnections") {
      answer.emplace_back(key, "1");
    } else if (key == "ErrorRecoveryLevel") {
      answer.emplace_back(key, "0");
    } else if (key == "DefaultTime2Wait") {
      const auto n = Number(value);
      // The larger of the offer and kTime2Wait; an unparsable value is answered with kTime2Wait.
      // For example, "0" is answered with 2 and "5" with 5.
      answer.emplace_back(key, std::to_string(std::max<std::uint32_t>(n.value_or(kTime2Wait), kTime2Wait)));
    } else if (key == "DefaultTime2Retain") {
      answer.emplace_back(key, std::to_string(kTime2Retain));
    } else if (key == "IFMarker" || key == "OFMarker") {
      answer.emplace_back(key, kNo);
    } else if (key == "InitiatorName" || key == "InitiatorAlias" || key == "TargetName" || key == "SessionType" ||
               key == "AuthMethod" || key.rfind("CHAP_", 0) == 0) {
      // Declarations, and the security keys handled before.
    } else if (key == "TargetAlias" || key == "TargetAddress" || key == "TargetPortalGroupTag") {
      answer.emplace_back(key, kIrrelevant);
    } else {
      answer.emplace_back(key, kNotUnderstood);
    }
  }
}

void Connection::HandleLogin(Pdu& pdu, std::vector<std::uint8_t>& out) {
  const std::uint8_t flags = pdu.Flags();
  const bool transit = (flags & login::kTransitBit) != 0;
  const bool more = (flags & login::kContinueBit) != 0;
  // The CSG and NSG fields of byte 1.
  const std::uint8_t current = (flags & login::kCurrentStageMask) >> login::kCurrentStageShift;
  const std::uint8_t next = flags & login::kNextStageMask;
  // The first PDU may start in the operational stage, skipping security.
  if (!login_started_ && login_text_.empty() && current == login::kOperational) stage_ = login::kOperational;
  // Refused: transit together with continue, a stage other than the expected one, the reserved
  // stage 2, or a transit to stage 2 or to a stage not past the current one. For example, current
  // 1 with transit to next 1 fails.
  if ((transit && more) || current != stage_ || current == 2 || (transit && (next == 2 || next <= current))) {
    LoginFailure(pdu, login::kInitiatorError, out);
    return;
  }
  // Every PDU after the first must carry the same ISID.
  if (login_started_ && !std::equal(isid_.begin(), isid_.end(), pdu.bhs.begin() + login::kIsid)) {
    LoginFailure(pdu, login::kInitiatorError, out);
    return;
  }
  // A key list split over several PDUs is gathered here until a PDU arrives without the continue
  // bit.
  login_text_.append(pdu.data.begin(), pdu.data.end());
  if (login_text_.size() > kMaxKeyText) {
    LoginFailure(pdu, login::kInitiatorError, out);
    return;
  }
  Pdu response = MakePdu(Opcode::kLoginResponse, static_cast<std::uint8_t>(current << login::kCurrentStageShift));
  std::copy_n(pdu.bhs.begin() + login::kIsid, login::kIsidLength, response.bhs.begin() + login::kIsid);
  response.SetU32(field::kInitiatorTaskTag, pdu.Itt());
  // An empty response that echoes the current stage asks for the next part.
  if (more) {  // the rest of the key list follows
    StampStatus(response, true);
    Send(std::move(response), out);
    return;
  }
  const auto keys = ParseKeys(login_text_);
  login_text_.clear();
  if (!keys) {
    LoginFailure(pdu, login::kInitiatorError, out);
    return;
  }
  // Only the first complete key list runs the session checks; on failure FirstLogin has already
  // answered and closed.
  if (!login_started_ && !FirstLogin(pdu, *keys, out)) return;

  Keys answer;
  if (current == login::kSecurity) {
    if (const auto failure = Security(*keys, answer)) {
      LoginFailure(pdu, *failure, out);
      return;
    }
  }
  // The security stage may be skipped only when no authentication is required.
  const bool authenticated = auth_ == Auth::kPassed || (!portal_.Config().ChapRequired() &&
                                                        auth_ != Auth::kChapChosen && auth_ != Auth::kChallengeSent);
  if (current == login::kOperational && !authenticated) {
    LoginFailure(pdu, login::kAuthenticationFailure, out);
    return;
  }
  Operational(*keys, answer);
  if (!portal_tag_sent_ && !discovery_) {
    answer.emplace_back("TargetPortalGroupTag", std::to_string(kPortalGroupTag));
    portal_tag_sent_ = true;
  }
  // MaxRecvDataSegmentLength is declared once, when the login is in the operational stage or
  // moving into it.
  if (current == login::kOperational || (transit && next == login::kOperational)) {
    if (!declared_segment_) {
      answer.emplace_back("MaxRecvDataSegmentLength", std::to_string(portal_.Config().max_recv_data_segment));
      declared_segment_ = true;
    }
  }
  bool go = transit;
  // For example, a security-stage PDU with AuthMethod=CHAP and the transit bit is answered without
  // transit, so the stage stays on security until the CHAP response passes.
  if (current == login::kSecurity && transit && !authenticated) go = false;  // CHAP still under way
  if (go) {
    response.bhs[field::kFlags] |= static_cast<std::uint8_t>(login::kTransitBit | next);
    stage_ = next;
  }
  response.data = EncodeKeys(answer);
  // Entering full feature phase assigns the TSIH. negotiated_ takes effect only after this Send,
  // so the response itself goes out under login framing.
  if (go && next == login::kFullFeature) {
    tsih_ = portal_.NewTsih();
    Put16(response.bhs, login::kTsih, tsih_);
    StampStatus(response, true);
    Send(std::move(response), out);  // the last PDU without digests
    negotiated_ = pending_;
    phase_ = Phase::kFullFeature;
    if (portal_.log)
      portal_.log("session " + std::to_string(tsih_) + " in full feature phase" +
                  (negotiated_.header_digest ? ", header digest" : "") +
                  (negotiated_.data_digest ? ", data digest" : ""));
    return;
  }
  StampStatus(response, true);
  Send(std::move(response), out);
}

// ---------------------------------------------------------------------------
// Full feature phase.

void Connection::AcceptCmdSn(const Pdu& pdu) {
  // Immediate PDUs do not take a command number.
  if (pdu.Immediate()) return;
  const std::uint32_t cmd_sn = pdu.U32(field::kCmdSn);
  // ExpCmdSn moves to cmd_sn + 1 unless that lies behind it. For example, with ExpCmdSn 5, CmdSn 7
  // gives 8, while CmdSn 3 leaves 5.
  if (!SerialLess(cmd_sn + 1, exp_cmd_sn_)) exp_cmd_sn_ = cmd_sn + 1;
}

void Connection::HandleCommand(Pdu& pdu, std::vector<std::uint8_t>& out) {
  // The command number is taken even when the command is rejected below.
  AcceptCmdSn(pdu);
  auto task = std::make_unique<Task>();
  task->itt = pdu.Itt();
  task->cmd_sn = pdu.U32(field::kCmdSn);
  std::copy_n(pdu.bhs.begin() + field::kLun, 8, task->lun_field.begin());
  task->scsi.lun = LunOf(pdu);
  std::copy_n(pdu.bhs.begin() + command::kCdb, command::kCdbLength, task->scsi.cdb.begin());
  task->scsi.read = (pdu.Flags() & command::kReadBit) != 0;
  task->scsi.write = (pdu.Flags() & command::kWriteBit) != 0;
  task->scsi.expected_length = pdu.U32(command::kExpectedLength);
  // An ITT already in use by a queued task is refused.
  for (const auto& other : tasks_)
    if (other->itt == task->itt) {
      Reject(pdu, reject::kTaskInProgress, out);
      return;
    }
  if (!pdu.ahs.empty()) {  // extended CDBs do not fit the request block
    Reject(pdu, reject::kInvalidPduField, out);
    return;
  }
  const std::uint32_t length = task->scsi.expected_length;
  // A failed task is queued anyway and answered as a target failure in its turn.
  if ((task->scsi.read && task->scsi.write) || length > portal_.Config().max_expected_length) {
    task->failed = true;  // a transfer the request block cannot describe
  } else if (!task->scsi.read && !task->scsi.write) {
    // A command with no data direction gets length 0, so its residual is 0.
    task->scsi.expected_length = 0;
  }
  if (!pdu.data.empty()) {
    // Immediate data needs a write, negotiated ImmediateData, and a size within both
    // FirstBurstLength and the expected length. A failed task takes any data and drops it.
    const bool fits = task->scsi.write && negotiated_.immediate_data &&
                      pdu.data.size() <= std::min(negotiated_.first_burst, task->scsi.expected_length);
    if (!fits && !task->failed) {
      Reject(pdu, reject::kProtocolError, out);
      return;
    }
  }
  if (task->scsi.write && !task->failed) {
    task->scsi.data_out.reserve(length);
    task->scsi.data_out.assign(pdu.data.begin(), pdu.data.end());
    task->received = static_cast<std::uint32_t>(pdu.data.size());
    // For example, first_burst 65536 and length 16384 give an unsolicited limit of 16384.
    task->unsolicited_end = std::min(negotiated_.first_burst, length);
    // More unsolicited Data-Out is expected only when InitialR2T is No, the F bit is clear, and
    // the limit is not yet reached.
    task->unsolicited_open =
        !negotiated_.initial_r2t && (pdu.Flags() & kFinalBit) == 0 && task->received < task->unsolicited_end;
  }
  Task& added = *tasks_.emplace_back(std::move(task));
  // With no unsolicited data pending, the first R2T goes out at once.
  if (added.scsi.write && !added.failed && !added.unsolicited_open) SolicitData(added, out);
  RunReadyTasks(out);
}

void Connection::SolicitData(Task& task, std::vector<std::uint8_t>& out) {
  // At most one R2T per task is outstanding, and none is sent once every byte has arrived.
  if (task.received >= task.scsi.expected_length || task.ttt != kReservedTag) return;
  // For example, expected 300000, received 65536 and max_burst 262144 give an R2T for 234464 bytes
  // at offset 65536.
  const std::uint32_t length = std::min(negotiated_.max_burst, task.scsi.expected_length - task.received);
  task.ttt = next_ttt_++;
  // Target transfer tags skip the reserved value on wraparound.
  if (next_ttt_ == kReservedTag) next_ttt_ = 1;
  task.burst_end = task.received + length;
  Pdu r2t = MakePdu(Opcode::kR2t, kFinalBit);
  std::copy(task.lun_field.begin(), task.lun_field.end(), r2t.bhs.begin() + field::kLun);
  r2t.SetU32(field::kInitiatorTaskTag, task.itt);
  r2t.SetU32(field::kTargetTransferTag, task.ttt);
  // An R2T carries StatSn without advancing it.
  StampStatus(r2t, false);
  r2t.SetU32(r2t::kR2tSn, task.r2t_sn++);
  r2t.SetU32(r2t::kBufferOffset, task.received);
  r2t.SetU32(r2t::kDesiredLength, length);
  Send(std::move(r2t), out);
}

void Connection::HandleDataOut(Pdu& pdu, std::vector<std::uint8_t>& out) {
  const std::uint32_t itt = pdu.Itt();
  const std::uint32_t ttt = pdu.U32(field::kTargetTransferTag);
  const auto it = std::find_if(tasks_.begin(), tasks_.end(), [itt](const auto& t) { return t->itt == itt; });
  // Data-Out for an unknown task, a non-write or a failed task is refused.
  if (it == tasks_.end() || !(*it)->scsi.write || (*it)->failed) {
    Reject(pdu, reject::kInvalidPduField, out);
    return;
  }
  Task& task = **it;
  const std::uint32_t offset = pdu.U32(data::kBufferOffset);
  const std::uint64_t end = std::uint64_t{offset} + pdu.data.size();
  // A reserved TTT marks unsolicited data; any other value must match the task's outstanding R2T.
  const bool unsolicited = ttt == kReservedTag;
  const std::uint64_t window_end = unsolicited ? task.unsolicited_end : task.burst_end;
  const bool expected_now = unsolicited ? task.unsolicited_open : ttt == task.ttt;
  // Data must arrive in order at exactly the next offset and must stay within the current window.
  if (!expected_now || offset != task.received || end > window_end) {
    Reject(pdu, reject::kProtocolError, out);
    return;
  }
  task.scsi.data_out.insert(task.scsi.data_out.end(), pdu.data.begin(), pdu.data.end());
  task.received = static_cast<std::uint32_t>(end);
  const bool final = (pdu.Flags() & kFinalBit) != 0;
  if (unsolicited) {
    // When unsolicited data ends, whether by the F bit or by reaching the limit, the rest is
    // solicited by R2T.
    if (final || task.received == task.unsolicited_end) {
      task.unsolicited_open = false;
      SolicitData(task, out);
    }
  } else if (final || task.received == task.burst_end) {
    // A full burst clears the outstanding tag, so SolicitData can send the next R2T.
    if (task.received == task.burst_end) {
      task.ttt = kReservedTag;
      SolicitData(task, out);
    } else {
      Reject(pdu, reject::kProtocolError, out);  // a burst ended short of what was asked
      return;
    }
  }
  RunReadyTasks(out);
}

void Connection::RunReadyTasks(std::vector<std::uint8_t>& out) {
  // Tasks run strictly in queue order: a task that is not ready holds back every task behind it.
  // The loop also stops as soon as the phase leaves full feature.
  while (!tasks_.empty() && tasks_.front()->Ready() && phase_ == Phase::kFullFeature) {
    std::unique_ptr<Task> task = std::move(tasks_.front());
    tasks_.pop_front();
    if (task->failed) {
      FailTask(*task, out);
      continue;
    }
    // The backend runs the command synchronously, and its outcome is answered at once.
    const ScsiOutcome outcome = portal_.GetBackend().Execute(task->scsi);
    Respond(*task, outcome, out);
  }
}

void Connection::FailTask(Task& task, std::vector<std::uint8_t>& out) {
  Pdu pdu = MakePdu(Opcode::kScsiResponse, kFinalBit);
  // A target-failure response carries no SCSI status or data.
  pdu.bhs[response::kResponse] = response::kTargetFailure;
  pdu.SetU32(field::kInitiatorTaskTag, task.itt);
  StampStatus(pdu, true);
  Send(std::move(pdu), out);
}

void Connection::Respond(Task& task, const ScsiOutcome& outcome, std::vector<std::uint8_t>& out) {
  if (!outcome.completed) {
    FailTask(task, out);
    return;
  }
  const std::uint32_t expected = task.scsi.expected_length;
  // Bytes moved are capped at the expected length. Only underflow is ever flagged; overflow is
  // never reported.
  const std::uint32_t moved = std::min(outcome.moved, expected);
  const std::uint32_t residual = expected - moved;
  const std::uint8_t residual_bits = residual > 0 ? data::kUnderflowBit : 0;
  // Status may ride on the last Data-In only when it is GOOD with no sense data; otherwise a
  // separate SCSI Response follows the data.
  const bool good = outcome.status == kScsiGood && outcome.sense.empty();
  std::uint32_t data_sn = 0;
  const std::size_t in_length = task.scsi.read ? std::min<std::size_t>(outcome.data_in.size(), moved) : 0;
  std::size_t offset = 0;
  std::size_t burst_start = 0;
  while (offset < in_length) {
    // Each Data-In holds at most the initiator's MaxRecvDataSegmentLength.
    const std::size_t piece = std::min<std::size_t>(negotiated_.send_segment, in_length - offset);
    const bool last = offset + piece == in_length;
    // The F bit closes each burst of max_burst bytes. For example, 20000 bytes with send_segment
    // 8192 and max_burst 16384 give pieces of 8192 without F, then 8192 with F, then a final 3616.
    const bool burst_end = last || offset + piece - burst_start >= negotiated_.max_burst;
    std::uint8_t flags = burst_end ? kFinalBit : 0;
    if (last && good) flags |= data::kStatusBit | residual_bits;
    Pdu pdu = MakePdu(Opcode::kDataIn, flags);
    std::copy(task.lun_field.begin(), task.lun_field.end(), pdu.bhs.begin() + field::kLun);
    pdu.SetU32(field::kInitiatorTaskTag, task.itt);
    pdu.SetU32(field::kTargetTransferTag, kReservedTag);
    const bool with_status = last && good;
    StampStatus(pdu, with_status);
    // A Data-In without status carries StatSn 0.
    if (!with_status) pdu.SetU32(field::kStatSn, 0);
    pdu.bhs[data::kStatus] = with_status ? outcome.status : 0;
    pdu.SetU32(data::kDataSn, data_sn++);
    pdu.SetU32(data::kBufferOffset, static_cast<std::uint32_t>(offset));
    if (with_status) pdu.SetU32(data::kResidual, residual);
    pdu.data.assign(outcome.data_in.begin() + static_cast<std::ptrdiff_t>(offset),
                    outcome.data_in.begin() + static_cast<std::ptrdiff_t>(offset + piece));
    Send(std::move(pdu), out);
    offset += piece;
    if (burst_end) burst_start = offset;
    // The status went out on the last Data-In, so no SCSI Response follows.
    if (with_status) return;
  }
  Pdu pdu = MakePdu(Opcode::kScsiResponse, static_cast<std::uint8_t>(kFinalBit | residual_bits));
  pdu.bhs[response::kResponse] = response::kCompletedAtTarget;
  pdu.bhs[response::kStatus] = outcome.status;
  pdu.SetU32(field::kInitiatorTaskTag, task.itt);
  StampStatus(pdu, true);
  // ExpDataSN is the number of Data-In PDUs sent, and 0 when there were none.
  pdu.SetU32(response::kExpDataSn, data_sn);
  pdu.SetU32(response::kResidual, residual);
  // Sense data is sent behind a 2-byte big-endian length and is capped at 0xFFFF bytes.
  if (!outcome.sense.empty()) {
    const std::size_t length = std::min<std::size_t>(outcome.sense.size(), 0xFFFF);
    pdu.data.push_back(static_cast<std::uint8_t>(length >> 8));
    pdu.data.push_back(static_cast<std::uint8_t>(length));
    pdu.data.insert(pdu.data.end(), outcome.sense.begin(), outcome.sense.begin() + static_cast<std::ptrdiff_t>(length));
  }
  Send(std::move(pdu), out);
}

void Connection::HandleNop(const Pdu& pdu, std::vector<std::uint8_t>& out) {
  AcceptCmdSn(pdu);
  if (pdu.Itt() == kReservedTag) return;  // an answer to a ping of ours, which are never sent
  Pdu pdu_in = MakePdu(Opcode::kNopIn, kFinalBit);
  std::copy_n(pdu.bhs.begin() + field::kLun, 8, pdu_in.bhs.begin() + field::kLun);
  pdu_in.SetU32(field::kInitiatorTaskTag, pdu.Itt());
  pdu_in.SetU32(field::kTargetTransferTag, kReservedTag);
  StampStatus(pdu_in, true);
  // The ping data is echoed back, cut to the initiator's receive limit.
  pdu_in.data = pdu.data;
  if (pdu_in.data.size() > negotiated_.send_segment) pdu_in.data.resize(negotiated_.send_segment);
  Send(std::move(pdu_in), out);
}

void Connection::HandleTaskManagement(const Pdu& pdu, std::vector<std::uint8_t>& out) {
  AcceptCmdSn(pdu);
  const std::uint8_t function = pdu.Flags() & task::kFunctionMask;
  // Functions other than abort task, logical unit reset and target warm reset get this answer.
  std::uint8_t answer = task::kFunctionNotSupported;
  const std::uint8_t lun = LunOf(pdu);
  switch (function) {
    case task::kAbortTask: {
      const std::uint32_t referenced = pdu.U32(task::kReferencedTaskTag);
      const auto it =
          std::find_if(tasks_.begin(), tasks_.end(), [referenced](const auto& t) { return t->itt == referenced; });
      if (it != tasks_.end()) {
        // Still waiting for its data or its turn: it never reached the driver.
        tasks_.erase(it);
        answer = task::kFunctionComplete;
      } else {
        // Already answered when its command number lies behind us.
        const std::uint32_t ref_cmd_sn = pdu.U32(task::kReferencedCmdSn);
        answer = SerialLess(ref_cmd_sn, exp_cmd_sn_) ? task::kFunctionComplete : task::kTaskDoesNotExist;
      }
      break;
    }
    case task::kLogicalUnitReset:
    case task::kTargetWarmReset: {
      // Only LUN 0 exists for a logical unit reset.
      if (function == task::kLogicalUnitReset && lun != 0) {
        answer = task::kLunDoesNotExist;
        break;
      }
      // Every queued task is dropped without responses before the backend reset.
      tasks_.clear();
      const bool done = portal_.GetBackend().Reset(function == task::kLogicalUnitReset ? ResetScope::kLogicalUnit
                                                                                       : ResetScope::kTarget);
      answer = done ? task::kFunctionComplete : task::kFunctionRejected;
      break;
    }
    default: break;
  }
  if (portal_.log)
    portal_.log("task management function " + std::to_string(function) + ": response " + std::to_string(answer));
  Pdu response = MakePdu(Opcode::kTaskManagementResponse, kFinalBit);
  response.bhs[task::kResponse] = answer;
  response.SetU32(field::kInitiatorTaskTag, pdu.Itt());
  StampStatus(response, true);
  Send(std::move(response), out);
  // Removing the task at the front may let the tasks behind it run.
  RunReadyTasks(out);
}

void Connection::HandleText(Pdu& pdu, std::vector<std::uint8_t>& out) {
  AcceptCmdSn(pdu);
  // Text split over several PDUs is gathered until one arrives without the continue bit.
  text_text_.append(pdu.data.begin(), pdu.data.end());
  if (text_text_.size() > kMaxKeyText) {
    text_text_.clear();
    Reject(pdu, reject::kProtocolError, out);
    return;
  }
  Pdu response = MakePdu(Opcode::kTextResponse, 0);
  std::copy_n(pdu.bhs.begin() + field::kLun, 8, response.bhs.begin() + field::kLun);
  response.SetU32(field::kInitiatorTaskTag, pdu.Itt());
  // Each continued part gets an empty reply with a new target transfer tag, and StatSn advances.
  if ((pdu.Flags() & text::kContinueBit) != 0) {
    response.SetU32(field::kTargetTransferTag, next_ttt_++);
    StampStatus(response, true);
    Send(std::move(response), out);
    return;
  }
  const auto keys = ParseKeys(text_text_);
  text_text_.clear();
  if (!keys) {
    Reject(pdu, reject::kProtocolError, out);
    return;
  }
  Keys answer;
  for (const auto& [key, value] : *keys) {
    if (key == "SendTargets") {
      // "All" lists the target, as does its own name; an empty value lists it only outside a
      // discovery session.
      if (value == "All" || value == portal_.Config().target_name || (value.empty() && !discovery_)) {
        answer.emplace_back("TargetName", portal_.Config().target_name);
        answer.emplace_back("TargetAddress", portal_address_ + "," + std::to_string(kPortalGroupTag));
      }
    } else {
      answer.emplace_back(key, kNotUnderstood);
    }
  }
  // The complete answer is final and carries the reserved TTT.
  response.bhs[field::kFlags] = kFinalBit;
  response.SetU32(field::kTargetTransferTag, kReservedTag);
  response.data = EncodeKeys(answer);
  if (response.data.size() > negotiated_.send_segment) {  // never with one target
    Reject(pdu, reject::kProtocolError, out);
    return;
  }
  StampStatus(response, true);
  Send(std::move(response), out);
}

void Connection::HandleLogout(const Pdu& pdu, std::vector<std::uint8_t>& out) {
  AcceptCmdSn(pdu);
  const std::uint8_t reason = pdu.Flags() & logout::kReasonMask;
  Pdu response = MakePdu(Opcode::kLogoutResponse, kFinalBit);
  // Removing a connection for recovery needs error recovery, which is not offered.
  constexpr std::uint8_t kRemoveForRecovery = 2;
  constexpr std::uint8_t kRecoveryNotSupported = 2;
  // Reason 2 is answered with response 2 and the connection stays open; every other reason is
  // answered as closed successfully.
  response.bhs[logout::kResponse] = reason == kRemoveForRecovery ? kRecoveryNotSupported : logout::kClosedSuccessfully;
  response.SetU32(field::kInitiatorTaskTag, pdu.Itt());
  StampStatus(response, true);
  Put16(response.bhs, logout::kTime2Wait, kTime2Wait);
  Put16(response.bhs, logout::kTime2Retain, kTime2Retain);
  Send(std::move(response), out);
  if (portal_.log) portal_.log("logout of session " + std::to_string(tsih_));
  // The connection closes after the response has been queued in out.
  if (reason != kRemoveForRecovery) Close();
}

}  // namespace iscsi
