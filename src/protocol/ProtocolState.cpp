/*
 * Holds the protocol layer's single shared state, created on first use, and resets it for tests.
 */
#include "protocol/ProtocolState.h"

ProtocolProgramState& ProtocolState() {
    static ProtocolProgramState state;
    return state;
}

void ResetProtocolStateForTesting() {
    // The PC-card items return to their own defaults, not to an empty directory.
    ProtocolProgramState& s = ProtocolState();
    s.ring = SerialRing{};
    s.pages.buffer.reset();
    s.pages = PageStore{};
    s.items = ItemDirectory{};
    s.sectorMap = SectorMap{};
    s.readChunkCounter = 0;
    s.pcItems = ItemDirectory::PcCardDefaults();
    s.pcSectorMap = SectorMap{};
    s.pcReadChunkCounter = 0;
    s.pcLastClose = 0;
    s.operationWindow = 0;
}
