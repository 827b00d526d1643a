// Firmware and Java code: choosing the file, and the downloads through the modem
// control or, for RSx modems, through the binary-protocol library.
#include "app/QuarnelFormCore.h"

#include "app/AppSettings.h"
#include "app/FirmwareImage.h"
#include "app/JavaHeaderFile.h"
#include "app/PathParts.h"
#include "app/WorkflowTexts.h"
#include "binprotocol/binprotocol.h"
#include "errors/ErrorMgr.h"
#include "platform/Desktop.h"
#include "platform/PrivateFile.h"

#include <filesystem>
#include <optional>

namespace {

constexpr int kFileError = 4; // described as "Error when reading file"
constexpr int kFlashRateCode = 7;

constexpr char kJavaBackupOfferName[] = "OBAtest.jar";

// The test is on the last three characters only and takes either case: "R1.FLA" and "r1fla" both
// match, since no dot is asked for. The length check comes first because size() - 3 is unsigned
// and would wrap around for a shorter path.
bool EndsWithFla(const std::string& path) {
    if (path.size() < 3) return false;
    const std::string end = path.substr(path.size() - 3);
    return (end[0] == 'f' || end[0] == 'F') && (end[1] == 'l' || end[1] == 'L') && (end[2] == 'a' || end[2] == 'A');
}

} // namespace

// Exactly one of FirmwareSelected and JavaSelected is set once a file is chosen, and FirmwareStep
// branches on JavaSelected. Whatever does not end in "fla" counts as Java code, whichever filter
// was active. Cancelling the dialog leaves the earlier choice untouched.
void QuarnelFormCore::SelectFirmwareClick() {
    platform::FileDialogOptions o;
    o.title = "Select an FLA or JAR file";
    o.filter = "FLA files (*.fla)|*.FLA|JAR files (*.jar)|*.JAR";
    o.initialDir = FirmwareLoadPath;
    const std::optional<std::string> path = platform::CurrentDesktop().OpenFileDialog(o);
    if (!path) return;
    if (EndsWithFla(*path)) {
        FirmwarePath = *path;
        FirmwareSelected = true;
        JavaSelected = false;
    } else {
        JavaPath = *path;
        JavaSelected = true;
        FirmwareSelected = false;
    }
    // The text holds the bare file name, which RunJavaDownload later compares with
    // kJavaBackupOfferName; the full path goes into the hint.
    controls_.SetText(FormControl::FirmwareText, app::NamePart(*path));
    controls_.SetHint(FormControl::FirmwareText, *path);
    app::WriteSetting(app::kFirmwareLoadPathValue, app::FolderPart(*path));
}

// Emptying the text withdraws the choice by clearing both flags, while the stored paths stay. Any
// other text leaves flags and paths as they are.
void QuarnelFormCore::FirmwareTextExit() {
    if (controls_.Text(FormControl::FirmwareText).empty()) {
        FirmwareSelected = false;
        JavaSelected = false;
    }
}

void QuarnelFormCore::FirmwareStep() {
    platform::Desktop& desktop = platform::CurrentDesktop();
    desktop.SetBusyCursor(true);
    // While Busy is set, PortNrChange and RetryClick ask before they stop this step, and
    // ReadRadFromModem keeps off the port.
    Busy = true;
    if (!RsxModem) {
        if (JavaSelected) {
            // Only RSx modems run Java code; nothing else is downloaded in its place.
            desktop.MessageBox("Java code can only be downloaded into an RSx modem.\r\n"
                               "Select a firmware file (*.fla) for this modem.",
                               std::string("Error"), platform::MB_OK | platform::MB_ICONEXCLAMATION);
            Proceed = false;
            StepFailed();
        } else {
            Proceed = RunFirmwareDownload();
        }
    } else if (JavaSelected) {
        RunJavaDownload();
    } else {
        RunFirmwareDownloadBin();
        // The button is enabled again whether or not the download succeeded.
        controls_.SetEnabled(FormControl::Download, true);
    }
    Busy = false;
    desktop.SetBusyCursor(false);
}

bool QuarnelFormCore::RunFirmwareDownload() {
    // The modem's own configuration goes back first, with the RAD number entered.
    if (!ConfigSelected && !KeepRadNumber) Proceed = RunConfigDownload();
    // RequestStop clears Proceed, but a stop during the configuration download can be overwritten
    // by the assignment above, so CanGoOn tests stopRequested_ too. Where that download is
    // skipped, Proceed still has its value from before the call and must be true for the firmware
    // to be sent.
    if (CanGoOn()) {
        int code = 0;
        {
            ErrorMgr em;
            LastResult = CurrentControl->DownloadFirmware(FirmwarePath, Handle());
            code = em.Error();
        }
        // A requested stop counts as a failure even when the download itself answered 0.
        if (LastResult != 0 || stopRequested_) {
            ShowStepError(app::kTxtDownloadProtocol, code);
            Proceed = false;
            StepFailed();
        } else {
            SetStatus(app::kFinishedText);
        }
    } else {
        StepFailed();
    }
    return Proceed && !stopRequested_;
}

// The library's connection for a flash download: opened on the prepared port, the
// progress messages sent here, the line switched to the flash rate. False (with
// the message shown and the library closed) when that fails.
bool QuarnelFormCore::OpenLibraryForFlash() {
    platform::CurrentDesktop().SetCurrentFolder(InstallPath);
    // "COM 3" gives port 3; an entry that is no COM port gives 0.
    if (!::Open(PortNumberOf(PreparedPort))) {
        ShowStepError(app::kTxtNotOpened, app::kErrLibrary);
        ::Close();
        StepFailed();
        return false;
    }
    ::SetWindowHandle(Handle());
    if (!::ChangeBaudFlash(kFlashRateCode) || stopRequested_) {
        ShowStepError(app::kTxtNotOpened, app::kErrLibrary);
        ::Close();
        StepFailed();
        return false;
    }
    return true;
}

// Last step of both library downloads. The finished text appears only when the library closed
// properly and no stop was requested; a stop ends the step as failed without a message of its own.
void QuarnelFormCore::CloseLibraryAfterFlash() {
    if (!::Close()) {
        ShowStepError(app::kTxtNotOpened, app::kErrLibrary);
        StepFailed();
    } else if (stopRequested_) {
        StepFailed();
    } else {
        SetStatus(app::kFinishedText);
    }
}

// The file is checked and loaded completely before the library is opened, so the early returns
// have nothing to close. Once OpenLibraryForFlash has succeeded, every way out must close the
// library.
void QuarnelFormCore::RunFirmwareDownloadBin() {
    {
        ErrorMgr em;
        if (CurrentControl->CheckFirmwareFile(FirmwarePath, Handle()) != 0) {
            ShowStepError(app::kTxtDownloadProtocol, kFileError);
            StepFailed();
            return;
        }
    }
    std::vector<std::uint8_t> image;
    switch (LoadFileImage(FirmwarePath, kFirmwareImageBytes, image)) {
    case ImageLoad::Ok:
        break;
    case ImageLoad::TooLarge:
        // The library takes the image in one piece of at most this size: refused
        // before the modem is touched.
        LoadText(app::kTxtDownloadProtocol);
        platform::CurrentDesktop().MessageBox(std::string(MessageBuffer) + "The firmware file is larger than " +
                                                  std::to_string(kFirmwareImageBytes) + " bytes.",
                                              platform::kNoCaption, platform::MB_ICONEXCLAMATION);
        StepFailed();
        return;
    case ImageLoad::CannotRead:
        ShowStepError(app::kTxtDownloadProtocol, kFileError);
        StepFailed();
        return;
    }
    // The message, the closing and StepFailed have already been dealt with in there, so returning
    // is enough.
    if (!OpenLibraryForFlash()) return;
    if (!::Download(static_cast<long>(image.size()), image.data(), false) || stopRequested_) {
        ShowStepError(app::kTxtDownloadProtocol, app::kErrLibrary);
        ::Close();
        StepFailed();
        return;
    }
    CloseLibraryAfterFlash();
}

void QuarnelFormCore::RunJavaDownload() {
    platform::Desktop& desktop = platform::CurrentDesktop();
    std::error_code ec;
    const std::uintmax_t length = std::filesystem::file_size(JavaPath, ec);
    if (ec) {
        ShowStepError(app::kTxtDownloadProtocol, kFileError);
        StepFailed();
        return;
    }
    if (length > kMaxJavaBytes) {
        desktop.MessageBox("Jarfile to big", std::string("Error"), platform::MB_OK | platform::MB_ICONSTOP);
        StepFailed();
        return;
    }
    if (length == 0) {
        // An empty file has no last byte for the header to name.
        desktop.MessageBox("The Jarfile is empty", std::string("Error"), platform::MB_OK | platform::MB_ICONSTOP);
        StepFailed();
        return;
    }
    SetStatus("Writing Java code");
    // The header goes in from a file of this run alone, held unchanged until it is
    // programmed; where it cannot be written the step stops before the modem is
    // touched (programming whatever file lay there would name code that is not there).
    platform::PrivateFile header(kJavaHeaderFileName);
    if (!WriteJavaHeaderFile(header, static_cast<std::uint32_t>(length))) {
        ShowStepError(app::kTxtDownloadProtocol, app::kErrLibrary);
        StepFailed();
        return;
    }
    const std::string& headerPath = header.Path();
    if (!OpenLibraryForFlash()) return;

    if (controls_.Text(FormControl::FirmwareText) == kJavaBackupOfferName &&
        desktop.MessageBox("Create Jarfile backup?", std::string("Question"),
                           platform::MB_YESNO | platform::MB_ICONSTOP) == platform::IDYES) {
        platform::FileDialogOptions o;
        o.title = "Select file to save to";
        o.filter = "JAR files (*.jar)|*.JAR";
        o.defaultExt = "JAR";
        o.initialDir = FirmwareLoadPath;
        if (const std::optional<std::string> saveTo = desktop.SaveFileDialog(o)) {
            app::WriteSetting(app::kFirmwareLoadPathValue, app::FolderPart(*saveTo));
            ::FlashReadJar(saveTo->c_str());
        }
    }

    const int lastCodeSector = kJavaFirstSector + static_cast<int>(length / kFlashSectorBytes);
    const bool written = !stopRequested_ && ::FlashErase(kJavaFirstSector, lastCodeSector) && !stopRequested_ &&
                         ::FlashProgram(JavaPath.c_str(), kJavaCodeAddress) && !stopRequested_ &&
                         ::FlashErase(kJavaHeaderSector, kJavaHeaderSector) && !stopRequested_ &&
                         ::FlashProgram(headerPath.c_str(), kJavaHeaderAddress);
    if (!written || stopRequested_) {
        ShowStepError(app::kTxtDownloadProtocol, app::kErrLibrary);
        ::Close();
        StepFailed();
        return;
    }
    CloseLibraryAfterFlash();
}
