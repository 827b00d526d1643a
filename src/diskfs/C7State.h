#pragma once
// The C7 engine's process-wide state: the current file system's tables and the
// programming routine behind write method 3. Kept here, in one place.
#include "diskfs/C7Engine.h"

namespace c7 {

// Programs `length` bytes at target: 0 done, -1 fatal fault, any other value: call again.
using ProgrammingRoutine = int (*)(std::uint8_t* target, const std::uint8_t* source, int length);

struct EngineState {
    C7Tables* current = nullptr;
    ProgrammingRoutine program = nullptr;
    // The name handed out by C7File::Name, shared by all C7File objects.
    char fileName[C7_NAME_BUFFER] = {};
};

EngineState& State();
// Makes these tables the engine's current ones (null: none).
void Select(C7Tables* tables);
C7Tables* Current();
// The routine of this system: a plain memory copy.
int CopyProgram(std::uint8_t* target, const std::uint8_t* source, int length);
// For tests: replace the programming routine (null restores the memory copy).
void SetProgrammingRoutine(ProgrammingRoutine routine);
// For tests: no current file system, the memory-copy routine.
void ResetForTesting();

} // namespace c7
