// Placeholder: not yet written.
#include "sim/port.h"
