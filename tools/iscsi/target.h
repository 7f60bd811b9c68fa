// The iSCSI target's protocol engine, apart from any socket: a Connection
// takes the bytes an initiator sent and gives back the bytes to send. It
// does the login (security and operational negotiation, CHAP), discovery,
// the full-feature phase (SCSI commands with their data, NOP, task
// management, logout) and rejects what it cannot take. SCSI commands go to
// a Backend, one at a time, in the order they arrived.
#ifndef TOOLS_ISCSI_TARGET_H
#define TOOLS_ISCSI_TARGET_H

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "tools/iscsi/pdu.h"

namespace iscsi {

inline constexpr const char* kDefaultTargetName = "iqn.2026-12.local.sdminiport:card";
inline constexpr std::uint16_t kPortalGroupTag = 1;

// One SCSI command as the initiator gave it.
struct ScsiTask {
  std::uint8_t lun = 0;  // single-level LUN; 0xFF for one that does not fit
  std::array<std::uint8_t, command::kCdbLength> cdb{};
  bool read = false;
  bool write = false;
  std::uint32_t expected_length = 0;   // the initiator's expected data transfer length
  std::vector<std::uint8_t> data_out;  // a write's data, expected_length bytes
};

// What became of it.
struct ScsiOutcome {
  bool completed = true;  // false: no SCSI status (the request was lost or reset)
  std::uint8_t status = kScsiGood;
  std::vector<std::uint8_t> data_in;  // a read's data that was moved
  std::uint32_t moved = 0;            // bytes moved in either direction
  std::vector<std::uint8_t> sense;    // after CHECK CONDITION
};

enum class ResetScope { kLogicalUnit, kTarget };

class Backend {
 public:
  virtual ~Backend() = default;
  virtual ScsiOutcome Execute(const ScsiTask& task) = 0;
  // Returns true when the reset was carried out.
  virtual bool Reset(ResetScope scope) = 0;
};

struct TargetConfig {
  std::string target_name = kDefaultTargetName;
  // CHAP: with both set, every login must pass it.
  std::string chap_user;
  std::string chap_secret;
  // What the target declares and offers.
  std::uint32_t max_recv_data_segment = 256 * 1024;
  std::uint32_t max_burst = 256 * 1024;
  std::uint32_t first_burst = 64 * 1024;
  std::uint32_t max_expected_length = 64u << 20;  // larger transfers fail as a target failure
  std::uint32_t queue_depth = 32;
  std::uint64_t challenge_seed = 0;  // 0: CHAP challenges from the system's random source
  bool ChapRequired() const { return !chap_user.empty() || !chap_secret.empty(); }
};

// What the connections share: the configuration, the back end, and session
// identifiers.
class Portal {
 public:
  Portal(TargetConfig config, Backend& backend);
  const TargetConfig& Config() const { return config_; }
  Backend& GetBackend() { return backend_; }
  std::uint16_t NewTsih();
  std::vector<std::uint8_t> NewChallenge(std::size_t length);
  std::uint8_t NewChapId() { return static_cast<std::uint8_t>(random_()); }
  // A line for the log (-v); no-op by default.
  std::function<void(const std::string&)> log;

 private:
  TargetConfig config_;
  Backend& backend_;
  std::uint16_t next_tsih_ = 1;
  std::mt19937_64 random_;
};

// Operational parameters in force after login.
struct Negotiated {
  bool header_digest = false;
  bool data_digest = false;
  std::uint32_t send_segment = 8192;  // the initiator's MaxRecvDataSegmentLength
  std::uint32_t max_burst = 262144;
  std::uint32_t first_burst = 65536;
  bool immediate_data = true;
  bool initial_r2t = true;
};

class Connection {
 public:
  // `portal_address` is what SendTargets reports, e.g. "127.0.0.1:3260".
  Connection(Portal& portal, std::string portal_address);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Takes bytes from the initiator and appends the bytes to send to `out`.
  // Returns false once the connection is to close (after `out` is sent);
  // later calls then do nothing.
  bool Receive(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& out);

  bool FullFeature() const { return phase_ == Phase::kFullFeature; }
  const Negotiated& Parameters() const { return negotiated_; }

 private:
  enum class Phase { kLogin, kFullFeature, kClosed };
  enum class Auth { kNotStarted, kChapChosen, kChallengeSent, kPassed, kNone };
  struct Task;
  using Keys = std::vector<std::pair<std::string, std::string>>;

  // Framing.
  std::optional<std::size_t> FrameLength() const;
  void Send(Pdu pdu, std::vector<std::uint8_t>& out);
  void Reject(const Pdu& pdu, std::uint8_t reason, std::vector<std::uint8_t>& out);
  void Close() { phase_ = Phase::kClosed; }
  void Handle(Pdu& pdu, std::vector<std::uint8_t>& out);
  void StampStatus(Pdu& pdu, bool advance);

  // Login.
  void HandleLogin(Pdu& pdu, std::vector<std::uint8_t>& out);
  void LoginFailure(const Pdu& request, std::uint16_t status, std::vector<std::uint8_t>& out);
  bool FirstLogin(const Pdu& request, const Keys& keys, std::vector<std::uint8_t>& out);
  std::optional<std::uint16_t> Security(const Keys& keys, Keys& answer);
  void Operational(const Keys& keys, Keys& answer);

  // Full feature phase.
  void HandleCommand(Pdu& pdu, std::vector<std::uint8_t>& out);
  void HandleDataOut(Pdu& pdu, std::vector<std::uint8_t>& out);
  void HandleNop(const Pdu& pdu, std::vector<std::uint8_t>& out);
  void HandleTaskManagement(const Pdu& pdu, std::vector<std::uint8_t>& out);
  void HandleText(Pdu& pdu, std::vector<std::uint8_t>& out);
  void HandleLogout(const Pdu& pdu, std::vector<std::uint8_t>& out);
  void AcceptCmdSn(const Pdu& pdu);
  void SolicitData(Task& task, std::vector<std::uint8_t>& out);
  void RunReadyTasks(std::vector<std::uint8_t>& out);
  void Respond(Task& task, const ScsiOutcome& outcome, std::vector<std::uint8_t>& out);
  void FailTask(Task& task, std::vector<std::uint8_t>& out);

  Portal& portal_;
  std::string portal_address_;
  Phase phase_ = Phase::kLogin;
  std::vector<std::uint8_t> in_;
  std::size_t in_start_ = 0;

  // Login state.
  bool login_started_ = false;
  bool discovery_ = false;
  std::uint8_t stage_ = login::kSecurity;
  Auth auth_ = Auth::kNotStarted;
  std::uint8_t chap_id_ = 0;
  std::vector<std::uint8_t> chap_challenge_;
  std::array<std::uint8_t, login::kIsidLength> isid_{};
  std::uint16_t tsih_ = 0;
  std::string login_text_;  // a key list split over PDUs with the continue bit
  std::string text_text_;
  bool declared_segment_ = false;
  bool portal_tag_sent_ = false;
  Negotiated negotiated_;
  Negotiated pending_;  // negotiated during login, in force after it

  // Sequence numbers.
  std::uint32_t stat_sn_ = 1;
  std::uint32_t exp_cmd_sn_ = 0;
  std::uint32_t next_ttt_ = 1;

  std::deque<std::unique_ptr<Task>> tasks_;  // in arrival order
};

}  // namespace iscsi

#endif  // TOOLS_ISCSI_TARGET_H
