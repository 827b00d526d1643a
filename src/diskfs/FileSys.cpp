/*
 * Defines the virtual destructors that let files and file systems be deleted through their base
 * classes.
 */
#include "diskfs/FileSys.h"

File::~File() = default;
FileSys::~FileSys() = default;
