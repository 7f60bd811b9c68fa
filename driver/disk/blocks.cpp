// READ CAPACITY, READ(10) and WRITE(10), and the two routines that start a
// multi-block data command whose data phase the interrupt routine then runs.
#include "driver/disk/blocks.h"

#include "driver/disk/scsi.h"
#include "driver/sdhost/bytes.h"
#include "driver/sdhost/bringup.h"
#include "driver/sdhost/commands.h"
#include "driver/sdhost/host.h"

namespace {

// Card present and the disk path not shut out by the exclusive lock. On
// FALSE, Result says why; on TRUE it is RESULT_OK.
BOOLEAN MayUseCard(PADAPTER_EXTENSION Adapter) {
  if (!IsCardPresent(Adapter)) {
    Adapter->Card.Result = RESULT_NOT_READY;
    return FALSE;
  }
  return !IsAccessBlocked(Adapter);
}

// As MayUseCard, for a block transfer: while a changed medium has not been
// acknowledged the card is not touched; after that, a card that came into
// the slot is brought up first.
BOOLEAN MayTransfer(PADAPTER_EXTENSION Adapter) {
  if (!MayUseCard(Adapter)) {
    return FALSE;
  }
  if (Adapter->MediumChanged) {
    Adapter->Card.Result = RESULT_MEDIUM_CHANGED;
    return FALSE;
  }
  BringUpChangedCard(Adapter);
  Adapter->Card.Result = RESULT_OK;
  return TRUE;
}

// The card byte address of the request's logical block. FALSE, with Result
// RESULT_INVALID, when the address does not fit in 32 bits: a wrapped
// address would reach the wrong blocks.
BOOLEAN CardAddressOf(PADAPTER_EXTENSION Adapter, PSCSI_REQUEST_BLOCK Srb, PULONG Address) {
  const ULONG block = ReadBe32(&Srb->Cdb[CDB10_LBA_OFFSET]);
  const ULONGLONG address = static_cast<ULONGLONG>(block) * Adapter->Card.BlockLength;
  if ((address >> CARD_ADDRESS_BITS) != 0) {
    Adapter->Card.Result = RESULT_INVALID;
    return FALSE;
  }
  *Address = static_cast<ULONG>(address);
  return TRUE;
}

// The length checks of a multi-block command, before the indicator or the
// card is touched. A length up to one block moves as one shorter block; a
// longer one must be whole blocks, since the controller stops after the
// whole blocks it was told to move.
BOOLEAN IsTransferLengthUsable(PADAPTER_EXTENSION Adapter, ULONG Length) {
  const ULONG blockLength = Adapter->Card.BlockLength;
  if (Length < MINIMUM_DATA_LENGTH) {
    Adapter->Card.Result = RESULT_BAD_LENGTH;
    return FALSE;
  }
  // No decoded block length (the CSD could not be read): no block count can
  // be derived, so the card is not usable for data.
  if (blockLength == 0) {
    Adapter->Card.Result = RESULT_NOT_READY;
    return FALSE;
  }
  if (Length > blockLength && Length % blockLength != 0) {
    Adapter->Card.Result = RESULT_BAD_LENGTH;
    return FALSE;
  }
  // More blocks than the block-count register holds would wrap it.
  if (!FitsBlockCount(Length, blockLength)) {
    Adapter->Card.Result = RESULT_BAD_LENGTH;
    return FALSE;
  }
  return TRUE;
}

// FALSE, with Result RESULT_OUT_OF_RANGE, when the request's blocks run past
// the card's last block: refused before any card command, so that a refused
// write has changed nothing. Without a block length the length checks refuse
// the request instead; without a capacity (no card has been brought up) the
// card answers for itself.
BOOLEAN IsWithinCard(PADAPTER_EXTENSION Adapter, PSCSI_REQUEST_BLOCK Srb) {
  const ULONG blockLength = Adapter->Card.BlockLength;
  if (blockLength == 0 || Adapter->Card.BlockCount == 0) {
    return TRUE;
  }
  const ULONG length = UsableDataLength(Adapter, Srb);
  const ULONGLONG first = ReadBe32(&Srb->Cdb[CDB10_LBA_OFFSET]);
  const ULONGLONG blocks = length / blockLength + ((length % blockLength != 0) ? 1 : 0);
  if (first + blocks > Adapter->Card.BlockCount) {
    Adapter->Card.Result = RESULT_OUT_OF_RANGE;
    return FALSE;
  }
  return TRUE;
}

// Hands the buffer to the data phase, lights the indicator and issues the
// command; IssueCommand leaves Result as it was on success.
VOID IssueDataCommand(PADAPTER_EXTENSION Adapter, USHORT CommandWord, ULONG Address, PVOID Buffer,
                      ULONG Length) {
  Adapter->Card.BytesRemaining = Length;
  Adapter->Card.DataPointer = static_cast<PUCHAR>(Buffer);
  ActivityOn(Adapter);
  if (!IssueCommand(Adapter, Adapter->Registers, &Adapter->Card, CommandWord, Address)) {
    // The request completes now with the failure; a failed command may
    // stay in flight, so no later interrupt may reach the caller's buffer.
    Adapter->Card.BytesRemaining = 0;
    Adapter->Card.DataPointer = NULL;
  }
}

}  // namespace

VOID ReadCapacity(PADAPTER_EXTENSION Adapter, PSCSI_REQUEST_BLOCK Srb) {
  if (!MayUseCard(Adapter)) {
    return;
  }
  // Reporting the card acknowledges a change of medium; a new card is
  // brought up first.
  BringUpChangedCard(Adapter);
  Adapter->Card.Result = RESULT_OK;
  Adapter->MediumChanged = FALSE;
  Adapter->UnitAttention = FALSE;
  // The block length and count were settled when the card was brought up.
  if (Adapter->Card.BlockLength == 0 || Adapter->Card.BlockCount == 0) {
    Adapter->Card.Result = RESULT_NOT_READY;
    return;
  }
  if (UsableDataLength(Adapter, Srb) < READ_CAPACITY_DATA_LENGTH) {
    Adapter->Card.Result = RESULT_BAD_LENGTH;
    return;
  }
  PUCHAR data = static_cast<PUCHAR>(Srb->DataBuffer);
  WriteBe32(data + READ_CAPACITY_BLOCK_LENGTH_OFFSET, Adapter->Card.BlockLength);
  WriteBe32(data + READ_CAPACITY_LAST_BLOCK_OFFSET, Adapter->Card.BlockCount - 1);
}

VOID ReadBlocks(PADAPTER_EXTENSION Adapter, PSCSI_REQUEST_BLOCK Srb) {
  if (!MayTransfer(Adapter)) {
    return;
  }
  if (!IsWithinCard(Adapter, Srb)) {
    return;
  }
  ULONG address = 0;
  if (!CardAddressOf(Adapter, Srb, &address)) {
    return;
  }
  StartMultiBlockRead(Adapter, address, Srb->DataBuffer, UsableDataLength(Adapter, Srb));
}

VOID WriteBlocks(PADAPTER_EXTENSION Adapter, PSCSI_REQUEST_BLOCK Srb) {
  if (!MayTransfer(Adapter)) {
    return;
  }
  if (!IsWithinCard(Adapter, Srb)) {
    return;
  }
  ULONG address = 0;
  if (!CardAddressOf(Adapter, Srb, &address)) {
    return;
  }
  StartMultiBlockWrite(Adapter, address, Srb->DataBuffer, UsableDataLength(Adapter, Srb));
}

VOID StartMultiBlockRead(PADAPTER_EXTENSION Adapter, ULONG Address, PVOID Buffer, ULONG Length) {
  if (!IsTransferLengthUsable(Adapter, Length)) {
    return;
  }
  IssueDataCommand(Adapter, CMD_READ_MULTIPLE_BLOCK, Address, Buffer, Length);
}

VOID StartMultiBlockWrite(PADAPTER_EXTENSION Adapter, ULONG Address, PVOID Buffer, ULONG Length) {
  if (IsWriteProtected(Adapter)) {
    return;
  }
  if (!IsTransferLengthUsable(Adapter, Length)) {
    return;
  }
  IssueDataCommand(Adapter, CMD_WRITE_MULTIPLE_BLOCK, Address, Buffer, Length);
}
