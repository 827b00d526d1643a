#pragma once
// Saving a configuration as a Norvane Data File: the backup of the configuration
// download and the files the command-line front end saves. The file is written so
// that a crash never leaves a truncated one under its real name.
#include "config/ModemCfg.h"

#include <string>

// Writes a data file holding cfg as its one entry, keyed by cfg's own model number
// and family code, replacing an older file. False when it cannot be written (the
// older file, if any, is then untouched; `error`, when given, receives what the
// system said).
bool WriteDataFile(const std::string& path, const ModemRPxCfg& cfg, std::string* error = nullptr);
