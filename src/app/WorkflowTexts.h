#pragma once
// The texts the workflows show, by what they say: identifiers of the string table
// (a step's context text before the error's description, a question, a notice),
// the error numbers the workflows report themselves, and the status text that ends
// a workflow. The window and the command-line front end take them from here.

namespace app {

// Context texts of a failed step.
inline constexpr unsigned kTxtCardNotOpened = 12;   // "The Wireless PC Card could not be opened!"
inline constexpr unsigned kTxtCardNotPrepared = 14; // "Error when preparing the Wireless PC Card!"
inline constexpr unsigned kTxtReadSettings = 15;
inline constexpr unsigned kTxtWriteSettings = 19;
inline constexpr unsigned kTxtDownloadProtocol = 23;
inline constexpr unsigned kTxtOpenDataFile = 27;
inline constexpr unsigned kTxtUpdateFromFile = 28;
inline constexpr unsigned kTxtReadDataFile = 33;
inline constexpr unsigned kTxtDataFileFormat = 35;
inline constexpr unsigned kTxtNoDataForModel = 36;
inline constexpr unsigned kTxtBackupOpen = 42;
inline constexpr unsigned kTxtPrepareError = 71;
inline constexpr unsigned kTxtNotOpened = 76;
inline constexpr unsigned kTxtSettingsBin = 85;

// Warnings before a download, questions and notices.
inline constexpr unsigned kTxtWarnErase = 24;
inline constexpr unsigned kTxtRestoreBackup = 49;
inline constexpr unsigned kTxtWarnBoth = 68;
inline constexpr unsigned kTxtWarnFirmware = 75;
inline constexpr unsigned kTxtInterruptQuestion = 80;
inline constexpr unsigned kTxtRadRange = 81;
inline constexpr unsigned kTxtNothingChosen = 82;
inline constexpr unsigned kTxtBackupExists = 83;
inline constexpr unsigned kTxtRsxConfigMode = 86;
inline constexpr unsigned kTxtRsxFirmwareMode = 87;
inline constexpr unsigned kTxtChooseModel = 90;

// Error numbers the workflows report or tell apart.
inline constexpr int kErrVolumesDamaged = 21; // the volumes read failed their verification
inline constexpr int kErrLibrary = 31;        // the binary-protocol library failed

// The status text of a workflow that went through.
inline constexpr char kFinishedText[] = "Finished";

// The context text of a failed data-file step, by the error number.
inline unsigned DataFilePrefix(int code) {
    switch (code) {
    case 2: return kTxtOpenDataFile;
    case 3: return kTxtReadDataFile;
    case 6: return kTxtDataFileFormat;
    case 24: return kTxtNoDataForModel;
    default: return kTxtUpdateFromFile;
    }
}

// The context text of a failed model query or RSx transfer.
inline unsigned ModemQueryPrefix(int code) {
    return code == kErrVolumesDamaged ? kTxtSettingsBin : kTxtNotOpened;
}

} // namespace app
