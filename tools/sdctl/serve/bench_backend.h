// The iSCSI target's logical unit: the driver in the bench. Every SCSI
// command becomes one request block through the simulated port driver, as
// the operating system's disk class driver would send it; READ(10) and
// WRITE(10) longer than the driver's maximum transfer length are split into
// pieces that fit, in order.
#ifndef TOOLS_SDCTL_SERVE_BENCH_BACKEND_H
#define TOOLS_SDCTL_SERVE_BENCH_BACKEND_H

#include <cstdint>
#include <functional>
#include <string>

#include "tools/iscsi/target.h"
#include "tools/sdctl/session.h"

namespace sdctl {

class BenchBackend : public iscsi::Backend {
 public:
  // `log`, when set, gets one line per request block (the CDB, its status
  // and sense key).
  explicit BenchBackend(Session& session, std::function<void(const std::string&)> log = {});

  iscsi::ScsiOutcome Execute(const iscsi::ScsiTask& task) override;
  bool Reset(iscsi::ResetScope scope) override;

  // Swaps the card in the slot for another of the same kind and size with
  // other data, as a user would between two mounts.
  bool SwapCard();

  std::uint64_t Requests() const { return requests_; }

 private:
  iscsi::ScsiOutcome Run(const std::uint8_t* cdb, std::uint8_t lun, bool read, bool write, std::uint32_t length,
                         const std::uint8_t* data_out);
  iscsi::ScsiOutcome Split(const iscsi::ScsiTask& task, std::uint32_t blocks, std::uint32_t max_transfer);

  Session& session_;
  std::function<void(const std::string&)> log_;
  std::uint64_t requests_ = 0;
};

}  // namespace sdctl

#endif  // TOOLS_SDCTL_SERVE_BENCH_BACKEND_H
