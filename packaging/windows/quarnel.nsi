; Quarnel's Windows installer: a 64-bit, per-machine installation, built on Linux with
; makensis by the Windows build (cmake/QuarnelWindowsInstaller.cmake passes the
; !defines below).
;
;   $PROGRAMFILES64\Quarnel\          quarnel.exe (when the build has the window),
;                                     quarnel-cli.exe, the DLLs they load, quarnel.ico,
;                                     uninstall.exe
;   $PROGRAMFILES64\Quarnel\images\   the boot images (the originals)
;   $PROGRAMFILES64\Quarnel\samples\  the sample firmware and Norvane Data File
;   the user's folder                 copies of the boot images, the firmware and the
;                                     data file: the program loads them from the
;                                     folder that the setting "path" names and writes
;                                     backup.rcf there. It is $LOCALAPPDATA\Quarnel\
;                                     unless "path" already names one.
;   HKCU\Software\Hadrel\Quarnel\2.0  "path" (only when missing)
;   Start menu (all users)            Quarnel (the window), Quarnel command line;
;                                     both start in the program's folder (the window
;                                     takes its icon from there)
;   HKLM ...\Uninstall\Quarnel        the entry in the list of installed programs
;
; The uninstaller removes what this installed: the program's files, the shortcuts,
; its entry, and in the user's folder the copies that still hold the bytes installed.
; Anything else there (backup.rcf, boot images the user put in place of ours) stays,
; and so do the folder and its "path" setting while the folder holds anything.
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

Var UserFolder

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
!macroend
; What the program loads from the user's folder: (folder under $INSTDIR, file name).
!macro UserFiles M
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
!macro CopyToUserFolder DIR NAME
    ; A file already there (the maker's boot image, a data file of the user's) stays.
    ${IfNot} ${FileExists} "$UserFolder${NAME}"
        CopyFiles /SILENT "$INSTDIR\${DIR}\${NAME}" "$UserFolder${NAME}"
    ${EndIf}
!macroend

Function .onInit
    SetRegView 64
FunctionEnd

Section "Quarnel"
    SetRegView 64
    !insertmacro ProgramFiles InstallProgramFile
    !insertmacro UserFiles InstallDataFile
    SetOutPath "$INSTDIR"
    WriteUninstaller "$INSTDIR\uninstall.exe"

    ; The user's folder and the setting that names it.
    SetShellVarContext current
    ReadRegStr $UserFolder HKCU "${SETTINGS_KEY}" "path"
    ${If} $UserFolder == ""
        StrCpy $UserFolder "$LOCALAPPDATA\Quarnel\"
        ClearErrors
        WriteRegStr HKCU "${SETTINGS_KEY}" "path" "$UserFolder"
        ${If} ${Errors}
            Abort "Failed to set data for 'path'"
        ${EndIf}
    ${EndIf}
    StrCpy $0 $UserFolder 1 -1
    ${If} $0 != "\"
        StrCpy $UserFolder "$UserFolder\"
    ${EndIf}
    CreateDirectory "$UserFolder"
    !insertmacro UserFiles CopyToUserFolder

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

; $R0 = 1 when the files $R1 and $R2 hold the same bytes, else 0 (also when either
; cannot be read).
Function un.SameBytes
    Push $0
    Push $1
    Push $2
    Push $3
    Push $4
    Push $R3
    StrCpy $R0 0
    ClearErrors
    FileOpen $0 "$R1" r
    ${If} ${Errors}
        Goto done
    ${EndIf}
    FileOpen $1 "$R2" r
    ${If} ${Errors}
        FileClose $0
        Goto done
    ${EndIf}
    FileSeek $0 0 END $R3
    FileSeek $1 0 END $3
    ${If} $R3 == $3
        FileSeek $0 0 SET
        FileSeek $1 0 SET
        StrCpy $R0 1
        ${Do}
            ClearErrors
            FileReadWord $0 $2
            ${If} ${Errors}
                ; The end; with an odd size, the last byte on its own.
                IntOp $4 $R3 % 2
                ${If} $4 == 1
                    FileSeek $0 -1 END
                    FileSeek $1 -1 END
                    FileReadByte $0 $2
                    FileReadByte $1 $3
                    ${If} $2 != $3
                        StrCpy $R0 0
                    ${EndIf}
                ${EndIf}
                ${ExitDo}
            ${EndIf}
            FileReadWord $1 $3
            ${If} $2 != $3
                StrCpy $R0 0
                ${ExitDo}
            ${EndIf}
        ${Loop}
    ${EndIf}
    FileClose $0
    FileClose $1
done:
    Pop $R3
    Pop $4
    Pop $3
    Pop $2
    Pop $1
    Pop $0
FunctionEnd

!macro RemoveProgramFile DIR NAME SOURCE
    Delete "$INSTDIR\${DIR}\${NAME}"
!macroend
!macro RemoveDataFile DIR NAME
    Delete "$INSTDIR\${DIR}\${NAME}"
!macroend
!macro RemoveUserCopy DIR NAME
    StrCpy $R1 "$INSTDIR\${DIR}\${NAME}"
    StrCpy $R2 "$UserFolder${NAME}"
    Call un.SameBytes
    ${If} $R0 == 1
        Delete "$UserFolder${NAME}"
    ${EndIf}
!macroend

Function un.onInit
    SetRegView 64
FunctionEnd

Section "Uninstall"
    SetRegView 64
    SetShellVarContext all
!ifdef WITH_WINDOW
    Delete "${MENU_FOLDER}\Quarnel.lnk"
!endif
    Delete "${MENU_FOLDER}\Quarnel command line.lnk"
    RMDir "${MENU_FOLDER}"

    ; The user's folder: our copies go, the user's files (backup.rcf above all) stay.
    SetShellVarContext current
    ReadRegStr $UserFolder HKCU "${SETTINGS_KEY}" "path"
    ${If} $UserFolder != ""
        StrCpy $0 $UserFolder 1 -1
        ${If} $0 != "\"
            StrCpy $UserFolder "$UserFolder\"
        ${EndIf}
        !insertmacro UserFiles RemoveUserCopy
        RMDir "$UserFolder"
        ${IfNot} ${FileExists} "$UserFolder*.*"
            ; Nothing of the user's is left there: the setting naming it goes too.
            DeleteRegValue HKCU "${SETTINGS_KEY}" "path"
            DeleteRegKey /ifempty HKCU "${SETTINGS_KEY}"
            DeleteRegKey /ifempty HKCU "Software\Hadrel\Quarnel"
            DeleteRegKey /ifempty HKCU "Software\Hadrel"
        ${EndIf}
    ${EndIf}

    !insertmacro ProgramFiles RemoveProgramFile
    !insertmacro UserFiles RemoveDataFile
    Delete "$INSTDIR\uninstall.exe"
    RMDir "$INSTDIR\images"
    RMDir "$INSTDIR\samples"
    RMDir "$INSTDIR"
    DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
