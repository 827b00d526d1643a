/*
 * Keeps the engine's shared state in one function-local static, built on first use, so the
 * accessors here read and write the same current tables and programming routine.
 */
#include "diskfs/C7State.h"

#include <cstring>

namespace c7 {

EngineState& State() {
    static EngineState state;
    return state;
}

void Select(C7Tables* tables) {
    State().current = tables;
}

C7Tables* Current() {
    return State().current;
}

int CopyProgram(std::uint8_t* target, const std::uint8_t* source, int length) {
    std::memmove(target, source, static_cast<std::size_t>(length));
    return 0;
}

void SetProgrammingRoutine(ProgrammingRoutine routine) {
    State().program = routine;
}

void ResetForTesting() {
    State() = EngineState{};
}

} // namespace c7
