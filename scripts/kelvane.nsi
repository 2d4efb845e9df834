; The Kelvane installer (NSIS 3), made by scripts/dist-windows, which defines VERSION, STAGE (the
; folder holding the files to install) and OUTFILE.
; Programs into Program Files; the working folder, where the "firmware" folder and log.txt live,
; is the shared Documents\Kelvane, which the Start-menu shortcut starts in.
; A 64-bit installer for the 64-bit programs (it runs under a 64-bit-only Wine too).
Target amd64-unicode
!include "MUI2.nsh"

Name "Kelvane ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\Kelvane"
InstallDirRegKey HKLM "Software\Kelvane" "InstallDir"
RequestExecutionLevel admin
SetCompressor /SOLID lzma
BrandingText "Kelvane ${VERSION}"

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Kelvane"

!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"
!insertmacro MUI_LANGUAGE "Russian"

Function .onInit
    SetRegView 64
    SetShellVarContext all
FunctionEnd

Function un.onInit
    SetRegView 64
    SetShellVarContext all
FunctionEnd

Section "Kelvane"
    SetOutPath "$INSTDIR"
    File "${STAGE}/kelvane.exe"
    File "${STAGE}/kelvane-cli.exe"
    File "${STAGE}/kelvane_ru_RU.qm"
    File "${STAGE}/README-windows.txt"
    WriteUninstaller "$INSTDIR\Uninstall.exe"

    ; The working folder: firmware packages go into its "firmware" folder, log.txt is written there.
    CreateDirectory "$DOCUMENTS\Kelvane\firmware"
    SetOutPath "$DOCUMENTS\Kelvane"
    CreateDirectory "$SMPROGRAMS\Kelvane"
    CreateShortCut "$SMPROGRAMS\Kelvane\Kelvane.lnk" "$INSTDIR\kelvane.exe" "" "$INSTDIR\kelvane.exe" 0
    CreateShortCut "$SMPROGRAMS\Kelvane\Kelvane (Russian).lnk" "$INSTDIR\kelvane.exe" "ru" "$INSTDIR\kelvane.exe" 0
    CreateShortCut "$SMPROGRAMS\Kelvane\Uninstall Kelvane.lnk" "$INSTDIR\Uninstall.exe"

    WriteRegStr HKLM "Software\Kelvane" "InstallDir" "$INSTDIR"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "Kelvane"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\kelvane.exe"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
    WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

; The working folder holds the operator's packages and logs: it stays.
Section "Uninstall"
    Delete "$INSTDIR\kelvane.exe"
    Delete "$INSTDIR\kelvane-cli.exe"
    Delete "$INSTDIR\kelvane_ru_RU.qm"
    Delete "$INSTDIR\README-windows.txt"
    Delete "$INSTDIR\Uninstall.exe"
    RMDir "$INSTDIR"
    Delete "$SMPROGRAMS\Kelvane\Kelvane.lnk"
    Delete "$SMPROGRAMS\Kelvane\Kelvane (Russian).lnk"
    Delete "$SMPROGRAMS\Kelvane\Uninstall Kelvane.lnk"
    RMDir "$SMPROGRAMS\Kelvane"
    DeleteRegKey HKLM "${UNINSTALL_KEY}"
    DeleteRegKey HKLM "Software\Kelvane"
SectionEnd
