// quarnel: the desktop program. One running copy per user; a second start brings
// the running copy's window to the front and ends. The program takes no
// arguments.
#include "ProgramEntry.h"

int main(int argc, char** argv) { return QuarnelMain(argc, argv); }
