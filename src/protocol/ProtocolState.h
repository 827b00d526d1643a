#pragma once
// Everything the protocol layer keeps for the whole program, in one place: the
// serial receive ring, the boot page store, the item directory and sector map, the
// read-chunk counter, and the engine's current protocol, operation window and event
// handler. Tests start from a clean slate with ResetProtocolStateForTesting.
#include "platform/Messages.h"
#include "protocol/BootImage.h"
#include "protocol/CircularRead.h"
#include "protocol/ItemDirectory.h"

#include <cstdint>

class Protocol;
class EventHandler;

struct ProtocolProgramState {
    SerialRing ring;
    PageStore pages;
    ItemDirectory items;
    SectorMap sectorMap;
    int readChunkCounter = 0;
    // The PC-card service protocol keeps its own item directory, sector map and chunk counter.
    ItemDirectory pcItems = ItemDirectory::PcCardDefaults();
    SectorMap pcSectorMap;
    int pcReadChunkCounter = 0;
    // Tick count of the last close of the PC card's connection (0: none).
    std::uint32_t pcLastClose = 0;
    Protocol* currentProtocol = nullptr;
    platform::WindowHandle operationWindow = 0;
    EventHandler* currentEventHandler = nullptr;
};

ProtocolProgramState& ProtocolState();
// Back to the state of a fresh program (current protocol and event handler stay:
// they belong to live objects).
void ResetProtocolStateForTesting();
