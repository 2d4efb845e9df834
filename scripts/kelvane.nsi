; The Kelvane installer (NSIS 3), made by scripts/dist-windows, which defines VERSION, STAGE (the
; folder holding the files to install), OUTFILE, the firewall rules' store and text (FIREWALL_KEY,
; RULE_HEAD, RULE_TAIL: the same for the MSI) and, when it signs, SIGN_UNINSTALLER (a command
; that signs the file named by %1 in place).
; Programs into Program Files; the working folder, where the "firmware" folder and log.txt live,
; is the shared Documents\Kelvane, which the Start-menu shortcut starts in.
; A 64-bit installer for the 64-bit programs (it runs under a 64-bit-only Wine too).
;
; For an administrator (silent install: setup.exe /S [options] [/D=folder, always last]):
;   /TRUSTEDKEYS=folder   copies the folder's *.pub keys into <install folder>\trusted-keys
;   /REQUIRESIGNED=1      writes <install folder>\kelvane.conf with "require-signed = yes"
;   /ADDTOPATH=0          leaves kelvane-cli off the system PATH (the component is on by default)
;   /HISTORY=file|url     writes "history = file|url" into <install folder>\kelvane.conf: the history
;                         of runs in that SQLite file or on that postgresql:// server
; The history of runs is by default ProgramData\Kelvane\history.sqlite, which every operator of the
; computer writes: the installer makes its folder with that right; uninstalling leaves it.
; The same content as the MSI (scripts/kelvane.wxs): change both together.
Target amd64-unicode
!include "MUI2.nsh"
!include "FileFunc.nsh"
!include "LogicLib.nsh"
!include "WinMessages.nsh"
!include "WordFunc.nsh"

Name "Kelvane ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\Kelvane"
InstallDirRegKey HKLM "Software\Kelvane" "InstallDir"
RequestExecutionLevel admin
SetCompressor /SOLID lzma
BrandingText "Kelvane ${VERSION}"
!ifdef SIGN_UNINSTALLER
!uninstfinalize '${SIGN_UNINSTALLER}'
!endif

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Kelvane"
!define ENVIRONMENT_KEY "SYSTEM\CurrentControlSet\Control\Session Manager\Environment"
; NSIS strings hold 1024 characters: a longer PATH is left as it is rather than cut.
!define PATH_LIMIT 960

Var TrustedKeys
Var RequireSigned
Var HistoryTarget

!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"
!insertmacro MUI_LANGUAGE "Russian"

; /NAME=value from the command line, without quotes around the value.
!macro Option name var
    ClearErrors
    ${GetOptions} $R9 "/${name}=" ${var}
    ${If} ${Errors}
        StrCpy ${var} ""
    ${EndIf}
    StrCpy $R8 ${var} 1
    ${If} $R8 == '"'
        StrCpy ${var} ${var} "" 1
        StrCpy ${var} ${var} -1
    ${EndIf}
!macroend


Function un.onInit
    SetRegView 64
    SetShellVarContext all
FunctionEnd

Section "Kelvane" SecMain
    SectionIn RO
    SetOutPath "$INSTDIR"
    File "${STAGE}/kelvane.exe"
    File "${STAGE}/kelvane-cli.exe"
    File "${STAGE}/kelvane_ru_RU.qm"
    File "${STAGE}/README-windows.txt"
    WriteUninstaller "$INSTDIR\Uninstall.exe"

    WriteRegStr HKLM "${FIREWALL_KEY}" "Kelvane-kelvane-UDP-In" \
        "${RULE_HEAD}App=$INSTDIR\kelvane.exe|Name=Kelvane (kelvane.exe)|${RULE_TAIL}"
    WriteRegStr HKLM "${FIREWALL_KEY}" "Kelvane-kelvane-cli-UDP-In" \
        "${RULE_HEAD}App=$INSTDIR\kelvane-cli.exe|Name=Kelvane (kelvane-cli.exe)|${RULE_TAIL}"

    ${If} $TrustedKeys != ""
        CreateDirectory "$INSTDIR\trusted-keys"
        CopyFiles /SILENT "$TrustedKeys\*.pub" "$INSTDIR\trusted-keys"
    ${EndIf}
    ${If} $RequireSigned == "1"
    ${OrIf} $HistoryTarget != ""
        ; UTF-8 "key = value" lines, the form the programs read.
        FileOpen $R1 "$INSTDIR\kelvane.conf" w
        ${If} $RequireSigned == "1"
            FileWrite $R1 "require-signed = yes$\n"
        ${EndIf}
        ${If} $HistoryTarget != ""
            FileWrite $R1 "history = $HistoryTarget$\n"
        ${EndIf}
        FileClose $R1
    ${EndIf}

    ; The history of runs: every operator of the computer adds to the same file (Users, by its
    ; well-known SID, may change what is made in the folder).
    CreateDirectory "$APPDATA\Kelvane"
    nsExec::ExecToLog '"$SYSDIR\icacls.exe" "$APPDATA\Kelvane" /grant *S-1-5-32-545:(OI)(CI)M'
    Pop $R1
    ${If} $R1 != 0
        DetailPrint "Operators other than the first may not write the history in $APPDATA\Kelvane (icacls: $R1)"
    ${EndIf}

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

Section "kelvane-cli on the PATH" SecPath
    ReadRegStr $R0 HKLM "${ENVIRONMENT_KEY}" "Path"
    StrLen $R1 $R0
    ${If} $R1 > ${PATH_LIMIT}
        DetailPrint "The system PATH is too long to change safely: add $INSTDIR to it by hand"
        Return
    ${EndIf}
    ${If} $R0 == ""
        StrCpy $R0 "$INSTDIR"
    ${Else}
        ${WordAdd} $R0 ";" "+$INSTDIR" $R0
    ${EndIf}
    WriteRegExpandStr HKLM "${ENVIRONMENT_KEY}" "Path" $R0
    ; Remembered, so that the uninstaller takes out only what this installer put in.
    WriteRegDWORD HKLM "Software\Kelvane" "CliOnPath" 1
    SendMessage ${HWND_BROADCAST} ${WM_SETTINGCHANGE} 0 "STR:Environment" /TIMEOUT=5000
SectionEnd

; The working folder holds the operator's packages and logs: it stays.
Section "Uninstall"
    ReadRegDWORD $R0 HKLM "Software\Kelvane" "CliOnPath"
    ${If} $R0 == 1
        ReadRegStr $R0 HKLM "${ENVIRONMENT_KEY}" "Path"
        StrLen $R1 $R0
        ${If} $R1 <= ${PATH_LIMIT}
            ${un.WordAdd} $R0 ";" "-$INSTDIR" $R0
            WriteRegExpandStr HKLM "${ENVIRONMENT_KEY}" "Path" $R0
            SendMessage ${HWND_BROADCAST} ${WM_SETTINGCHANGE} 0 "STR:Environment" /TIMEOUT=5000
        ${EndIf}
    ${EndIf}
    DeleteRegValue HKLM "${FIREWALL_KEY}" "Kelvane-kelvane-UDP-In"
    DeleteRegValue HKLM "${FIREWALL_KEY}" "Kelvane-kelvane-cli-UDP-In"

    Delete "$INSTDIR\kelvane.exe"
    Delete "$INSTDIR\kelvane-cli.exe"
    Delete "$INSTDIR\kelvane_ru_RU.qm"
    Delete "$INSTDIR\README-windows.txt"
    Delete "$INSTDIR\kelvane.conf"
    Delete "$INSTDIR\trusted-keys\*.pub"
    RMDir "$INSTDIR\trusted-keys"
    Delete "$INSTDIR\Uninstall.exe"
    RMDir "$INSTDIR"
    Delete "$SMPROGRAMS\Kelvane\Kelvane.lnk"
    Delete "$SMPROGRAMS\Kelvane\Kelvane (Russian).lnk"
    Delete "$SMPROGRAMS\Kelvane\Uninstall Kelvane.lnk"
    RMDir "$SMPROGRAMS\Kelvane"
    DeleteRegKey HKLM "${UNINSTALL_KEY}"
    DeleteRegKey HKLM "Software\Kelvane"
SectionEnd

; After the sections, whose indexes it uses.
Function .onInit
    SetRegView 64
    SetShellVarContext all
    ${GetParameters} $R9
    !insertmacro Option TRUSTEDKEYS $TrustedKeys
    !insertmacro Option REQUIRESIGNED $RequireSigned
    !insertmacro Option HISTORY $HistoryTarget
    !insertmacro Option ADDTOPATH $R0
    ${If} $R0 == "0"
        SectionSetFlags ${SecPath} 0
    ${EndIf}
    ; An administrator's option that cannot be honoured stops the install (exit code 2).
    ${If} $TrustedKeys != ""
        FindFirst $R1 $R2 "$TrustedKeys\*.pub"
        FindClose $R1
        ${If} $R2 == ""
            MessageBox MB_ICONSTOP "No *.pub key in $TrustedKeys" /SD IDOK
            SetErrorLevel 2
            Quit
        ${EndIf}
    ${EndIf}
    ${If} $RequireSigned != ""
    ${AndIf} $RequireSigned != "0"
    ${AndIf} $RequireSigned != "1"
        MessageBox MB_ICONSTOP "/REQUIRESIGNED takes 0 or 1, not $RequireSigned" /SD IDOK
        SetErrorLevel 2
        Quit
    ${EndIf}
FunctionEnd

LangString DESC_Main ${LANG_ENGLISH} "The window and kelvane-cli, the Start-menu shortcuts and the firewall rules for the discovery replies."
LangString DESC_Main ${LANG_RUSSIAN} "Окно и kelvane-cli, ярлыки в меню «Пуск» и правила брандмауэра для ответов контроллеров на поиск."
LangString DESC_Path ${LANG_ENGLISH} "kelvane-cli in every command prompt (the system PATH)."
LangString DESC_Path ${LANG_RUSSIAN} "kelvane-cli в любой командной строке (системная переменная PATH)."
!insertmacro MUI_FUNCTION_DESCRIPTION_BEGIN
    !insertmacro MUI_DESCRIPTION_TEXT ${SecMain} $(DESC_Main)
    !insertmacro MUI_DESCRIPTION_TEXT ${SecPath} $(DESC_Path)
!insertmacro MUI_FUNCTION_DESCRIPTION_END
