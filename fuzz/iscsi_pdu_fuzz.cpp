// libFuzzer target: the iSCSI target's PDU parser and login fed from the
// input. The first byte picks the configuration (CHAP or not, whether a
// valid login goes first so that full-feature PDUs are reached); the rest
// arrives in chunks whose sizes come from the input too. Whatever arrives,
// the connection must neither crash nor hang, every command it runs must
// carry a buffer that matches its expected length, and once it has said it
// closes it must stay closed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "tools/iscsi/target.h"

namespace {

class CheckingBackend : public iscsi::Backend {
 public:
  iscsi::ScsiOutcome Execute(const iscsi::ScsiTask& task) override {
    if (task.write && task.data_out.size() != task.expected_length) std::abort();
    if (!task.read && !task.write && task.expected_length != 0) std::abort();
    iscsi::ScsiOutcome o;
    o.moved = task.expected_length > 4096 ? 4096 : task.expected_length;
    if (task.read) o.data_in.assign(o.moved, 0x5A);
    if (task.cdb[0] == 0x03) {
      o.status = iscsi::kScsiCheckCondition;
      o.sense.assign(18, 0x70);
      o.moved = 0;
      o.data_in.clear();
    }
    return o;
  }
  bool Reset(iscsi::ResetScope) override { return true; }
};

std::vector<std::uint8_t> LoginPdu(std::uint8_t flags, const std::string& keys) {
  std::vector<std::uint8_t> pdu(48, 0);
  pdu[0] = 0x43;
  pdu[1] = flags;
  pdu[5] = static_cast<std::uint8_t>(keys.size() >> 16);
  pdu[6] = static_cast<std::uint8_t>(keys.size() >> 8);
  pdu[7] = static_cast<std::uint8_t>(keys.size());
  pdu[8] = 0x80;
  pdu.insert(pdu.end(), keys.begin(), keys.end());
  while (pdu.size() % 4) pdu.push_back(0);
  return pdu;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  ++data;
  --size;
  CheckingBackend backend;
  iscsi::TargetConfig config;
  config.challenge_seed = 1;
  config.max_expected_length = 1 << 20;
  if (mode & 1) {
    config.chap_user = "user";
    config.chap_secret = "secret-secret";
  }
  iscsi::Portal portal(config, backend);
  iscsi::Connection connection(portal, "127.0.0.1:3260");
  std::vector<std::uint8_t> out;
  bool open = true;
  if ((mode & 2) && !(mode & 1)) {
    using namespace std::string_literals;
    const std::string keys = "InitiatorName=iqn.fuzz\0TargetName="s + iscsi::kDefaultTargetName +
                             "\0AuthMethod=None\0"s + ((mode & 4) ? "HeaderDigest=CRC32C\0DataDigest=CRC32C\0"s : ""s) +
                             ((mode & 8) ? "InitialR2T=No\0FirstBurstLength=4096\0MaxBurstLength=8192\0"s : ""s);
    open = connection.Receive(LoginPdu(0x81, keys), out);
    open = open && connection.Receive(LoginPdu(0x87, ""), out);
  }
  std::size_t at = 0;
  while (at < size) {
    const std::size_t chunk = 1 + (data[at] % 97) * ((mode >> 4) + 1);
    ++at;
    const std::size_t n = chunk < size - at ? chunk : size - at;
    const bool now = connection.Receive(std::span<const std::uint8_t>(data + at, n), out);
    if (!open && now) std::abort();  // a closed connection never opens again
    open = now;
    at += n;
    if (out.size() > (64u << 20)) std::abort();  // answers stay proportionate
    out.clear();
  }
  return 0;
}
