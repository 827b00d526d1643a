; Quarnel's Windows installer: a 64-bit, per-machine installation, built on Linux with
; makensis by the Windows build (cmake/QuarnelWindowsInstaller.cmake passes the
; !defines below). It writes only what belongs to the machine:
;
;   $PROGRAMFILES64\Quarnel\          quarnel.exe (when the build has the window),
;                                     quarnel-cli.exe, the DLLs they load, quarnel.ico,
;                                     uninstall.exe
;   $PROGRAMFILES64\Quarnel\images\   the boot images (the originals)
;   $PROGRAMFILES64\Quarnel\samples\  the sample firmware and Norvane Data File
;   Start menu (all users)            Quarnel (the window), Quarnel command line (both
;                                     start in the program's folder: the window takes
;                                     its icon from there), Quarnel installation folder
;                                     (the user's own folder, where backup.rcf lies)
;   HKLM ...\Uninstall\Quarnel        the entry in the list of installed programs
;
; Each user's own installation folder (%LOCALAPPDATA%\Quarnel\ with copies of the
; images and samples) and the setting "path" naming it are made by the programs on
; that user's first start, so every account of the PC gets one, whoever installed.
;
; The installer and the uninstaller refuse to run while the program runs on any
; account (the programs hold the mutex Global\QuarnelRunning). The uninstaller
; removes what this installed; the users' folders and settings stay (it cannot know
; every user's, and backup.rcf may be in one).
;
;   makensis -DVERSION=2.0 -DBIN_DIR=... -DDATA_DIR=... -DART_DIR=... -DOUT_FILE=...
;            [-DWITH_WINDOW] quarnel.nsi

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
ManifestDPIAware true

!ifndef VERSION | BIN_DIR | DATA_DIR | ART_DIR | OUT_FILE
!error "VERSION, BIN_DIR, DATA_DIR, ART_DIR and OUT_FILE must be defined (-D...)"
!endif

!define SETTINGS_KEY "Software\Hadrel\Quarnel\2.0"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Quarnel"
!define MENU_FOLDER "$SMPROGRAMS\Quarnel"

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh

Name "Quarnel ${VERSION}"
OutFile "${OUT_FILE}"
InstallDir "$PROGRAMFILES64\Quarnel"
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
RequestExecutionLevel admin
BrandingText "Quarnel ${VERSION}"

VIProductVersion "${VERSION}.0.0"
VIAddVersionKey "ProductName" "Quarnel"
VIAddVersionKey "CompanyName" "Hadrel"
VIAddVersionKey "LegalCopyright" "Copyright Hadrel"
VIAddVersionKey "FileDescription" "Quarnel ${VERSION} setup"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"

!define MUI_ICON "${ART_DIR}/quarnel.ico"
!define MUI_UNICON "${ART_DIR}/quarnel.ico"
!define MUI_ABORTWARNING
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

; The files of the installation, listed once for the installer and the uninstaller:
; each line calls macro M with (folder under $INSTDIR, file name, source file).
!macro ProgramFiles M
!ifdef WITH_WINDOW
    !insertmacro ${M} "" "quarnel.exe" "${BIN_DIR}/quarnel.exe"
!endif
    !insertmacro ${M} "" "quarnel.ico" "${ART_DIR}/quarnel.ico"
    !insertmacro ${M} "" "quarnel-cli.exe" "${BIN_DIR}/quarnel-cli.exe"
    !insertmacro ${M} "" "quarnel_binprotocol.dll" "${BIN_DIR}/quarnel_binprotocol.dll"
    !insertmacro ${M} "" "rpzdrv32.dll" "${BIN_DIR}/rpzdrv32.dll"
    !insertmacro ${M} "" "quarnel-datafile.schema.json" "${SCHEMA_FILE}"
!macroend
; The data the programs copy into each user's folder: (folder under $INSTDIR, file name).
!macro DataFiles M
    !insertmacro ${M} "images" "BOOTSER.RAM"
    !insertmacro ${M} "images" "DSYSTSER.RAM"
    !insertmacro ${M} "images" "BOOTPCM.RAM"
    !insertmacro ${M} "images" "DSYSTPCM.RAM"
    !insertmacro ${M} "samples" "FIRMWARE.FLA"
    !insertmacro ${M} "samples" "sample.rcf"
!macroend

!macro InstallProgramFile DIR NAME SOURCE
    SetOutPath "$INSTDIR\${DIR}"
    File "/oname=${NAME}" "${SOURCE}"
!macroend
!macro InstallDataFile DIR NAME
    SetOutPath "$INSTDIR\${DIR}"
    File "${DATA_DIR}/${NAME}"
!macroend

; Stops when a copy of the program runs on any account: its files cannot be
; replaced or removed under it.
!macro RefuseWhileRunning
    System::Call 'kernel32::OpenMutexW(i 0x00100000, i 0, w "Global\QuarnelRunning") p .r0 ?e'
    Pop $1
    ${If} $0 != 0
        System::Call 'kernel32::CloseHandle(p r0)'
        StrCpy $1 0
        StrCpy $0 1
    ${ElseIf} $1 == 5
        ; ERROR_ACCESS_DENIED: it exists, held by another account.
        StrCpy $0 1
    ${Else}
        StrCpy $0 0
    ${EndIf}
    ${If} $0 == 1
        MessageBox MB_OK|MB_ICONSTOP "Quarnel is running. Close it (on every account of this PC) and start again." /SD IDOK
        SetErrorLevel 2
        Quit
    ${EndIf}
!macroend

Function .onInit
    SetRegView 64
    !insertmacro RefuseWhileRunning
FunctionEnd

Section "Quarnel"
    SetRegView 64
    !insertmacro ProgramFiles InstallProgramFile
    !insertmacro DataFiles InstallDataFile
    SetOutPath "$INSTDIR"
    WriteUninstaller "$INSTDIR\uninstall.exe"

    ; The Start menu of all users; the shortcuts start in the program's folder (the
    ; current output folder when they are made).
    SetShellVarContext all
    SetOutPath "$INSTDIR"
    CreateDirectory "${MENU_FOLDER}"
!ifdef WITH_WINDOW
    CreateShortCut "${MENU_FOLDER}\Quarnel.lnk" "$INSTDIR\quarnel.exe" "" "$INSTDIR\quarnel.ico" 0 \
        SW_SHOWNORMAL "" "Prepare modems and download configurations and firmware"
!endif
    CreateShortCut "${MENU_FOLDER}\Quarnel command line.lnk" "$SYSDIR\cmd.exe" "/k quarnel-cli.exe --help" \
        "$INSTDIR\quarnel.ico" 0 SW_SHOWNORMAL "" "quarnel-cli in the program's folder"
    ; The folder of whoever opens it (cmd expands %LOCALAPPDATA% for that user); made
    ; when it is not there yet, the program fills it on its first start.
    CreateShortCut "${MENU_FOLDER}\Quarnel installation folder.lnk" "$SYSDIR\cmd.exe" \
        '/c if not exist "%LOCALAPPDATA%\Quarnel\" md "%LOCALAPPDATA%\Quarnel" & start "" explorer.exe "%LOCALAPPDATA%\Quarnel\"' \
        "$INSTDIR\quarnel.ico" 0 SW_SHOWMINIMIZED "" "Your Quarnel folder: backup.rcf, boot images, data files"

    ; The entry in the list of installed programs.
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "Quarnel ${VERSION}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "Hadrel"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\quarnel.ico"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
    WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
    ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
    IntFmt $0 "0x%08X" $0
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" "$0"
SectionEnd

!macro RemoveProgramFile DIR NAME SOURCE
    Delete "$INSTDIR\${DIR}\${NAME}"
!macroend
!macro RemoveDataFile DIR NAME
    Delete "$INSTDIR\${DIR}\${NAME}"
!macroend

Function un.onInit
    SetRegView 64
    !insertmacro RefuseWhileRunning
FunctionEnd

Section "Uninstall"
    SetRegView 64
    SetShellVarContext all
!ifdef WITH_WINDOW
    Delete "${MENU_FOLDER}\Quarnel.lnk"
!endif
    Delete "${MENU_FOLDER}\Quarnel command line.lnk"
    Delete "${MENU_FOLDER}\Quarnel installation folder.lnk"
    RMDir "${MENU_FOLDER}"

    ; The users' folders and settings stay: they hold the users' files (backup.rcf
    ; above all), and the next installation finds them set up.

    !insertmacro ProgramFiles RemoveProgramFile
    !insertmacro DataFiles RemoveDataFile
    Delete "$INSTDIR\uninstall.exe"
    RMDir "$INSTDIR\images"
    RMDir "$INSTDIR\samples"
    RMDir "$INSTDIR"
    DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
