// The programmed-I/O data phase as the interrupt routine runs it: one chunk
// through the data port per buffer-ready event, and at its end a report of
// how it went. Completing the request is the business of the layer that
// started it.
#ifndef DRIVER_SDHOST_TRANSFER_H
#define DRIVER_SDHOST_TRANSFER_H

#include "driver/sdhost/card.h"

// After a protected-area multi-block write the card's state is polled while
// the round count is at most this; then the transmission is stopped (CMD12).
constexpr ULONG PROTECTED_WRITE_POLL_LIMIT = 10;

// What one call of ServiceDataPhase found.
enum DATA_PHASE_OUTCOME {
  DATA_PHASE_NOTHING,   // nothing that ends the request in progress
  DATA_PHASE_FINISHED,  // the data phase ended and moved all it was asked to
  DATA_PHASE_FAILED,    // the data phase ended in failure: Result says why
};

// What is left to do once a failed request has been completed.
enum DATA_PHASE_FOLLOW_UP {
  FOLLOW_UP_NONE,                     // the card was recovered before the report
  FOLLOW_UP_ACKNOWLEDGE,              // acknowledge the error bits
  FOLLOW_UP_RECOVER,                  // recover the card
  FOLLOW_UP_ACKNOWLEDGE_AND_RECOVER,  // both, in this order
};

typedef struct _DATA_PHASE_REPORT {
  DATA_PHASE_OUTCOME Outcome;
  BOOLEAN Claimed;                // the interrupt was the controller's
  USHORT CommandWord;             // the command whose data phase finished
  SHORT Result;                   // of a failure: error bits or a result code
  DATA_PHASE_FOLLOW_UP FollowUp;  // of a failure
} DATA_PHASE_REPORT;

// Services the controller's interrupt: card events, stray events, the data
// phase's chunks and its end. The request in progress is not completed here.
DATA_PHASE_REPORT ServiceDataPhase(PSD_HOST Host);
// The steps after a failed data phase's request has been completed; Result
// ends as the failure's.
VOID FollowUpFailedDataPhase(PSD_HOST Host, const DATA_PHASE_REPORT* Report);
VOID MoveChunk(PUCHAR Registers, PSD_CARD Card);
VOID ReadDataPort(PUCHAR Registers, PVOID Destination, ULONG Length);
VOID WriteDataPort(PUCHAR Registers, const VOID* Source, ULONG Length);

#endif  // DRIVER_SDHOST_TRANSFER_H
