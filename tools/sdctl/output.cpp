#include "tools/sdctl/output.h"

namespace sdctl {

void Output::Finish() {
  if (finished_) return;
  finished_ = true;
  if (json_) out_ << document_.dump(2) << '\n';
}

}  // namespace sdctl
