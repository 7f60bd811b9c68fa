// Card bring-up state machine, selection, bus width and recovery.
#ifndef DRIVER_SDHOST_BRINGUP_H
#define DRIVER_SDHOST_BRINGUP_H

#include "driver/miniport/adapter.h"

BOOLEAN SetCardState(PADAPTER_EXTENSION Adapter, PUCHAR Registers, USHORT Target);
BOOLEAN IdentifyCard(PADAPTER_EXTENSION Adapter, PUCHAR Registers);
BOOLEAN IdentifySdCard(PADAPTER_EXTENSION Adapter, PUCHAR Registers);
BOOLEAN SelectCard(PADAPTER_EXTENSION Adapter, PUCHAR Registers);
BOOLEAN DeselectCard(PADAPTER_EXTENSION Adapter, PUCHAR Registers);
BOOLEAN SetBusWidth(PADAPTER_EXTENSION Adapter, PUCHAR Registers, USHORT OneBitBus);
BOOLEAN SendCardStatus(PADAPTER_EXTENSION Adapter, PUCHAR Registers);
VOID RecoverCard(PADAPTER_EXTENSION Adapter);
VOID BringUpInsertedCard(PADAPTER_EXTENSION Adapter);
VOID DetectCardAtInit(PADAPTER_EXTENSION Adapter);
// A card event was seen: the system is to be told of a changed medium, and
// the card in the slot is to be brought up before it is used again.
VOID NoteCardChange(PADAPTER_EXTENSION Adapter);
// Brings up the card in the slot after a card event, from power-off; with
// the slot empty the card's power stays off. Nothing happens without one.
VOID BringUpChangedCard(PADAPTER_EXTENSION Adapter);

#endif  // DRIVER_SDHOST_BRINGUP_H
