<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="ru_RU">
<context>
    <name>kelvaneClass</name>
    <message>
        <source>BrenlowFirmwareUpdate</source>
        <translation>Обновление прошивки Brenlow</translation>
    </message>
    <message>
        <source>Clear</source>
        <translation>Очистить</translation>
    </message>
    <message>
        <source>  Devices  </source>
        <translation>  Устройства  </translation>
    </message>
    <message>
        <source>Enable extended broadcast</source>
        <translation>Включить расширенную рассылку</translation>
    </message>
    <message>
        <source>Find devices</source>
        <translation>Найти устройства</translation>
    </message>
    <message>
        <source>&lt;Select a device from the list&gt;</source>
        <translation>&lt;Выберите устройство из списка&gt;</translation>
    </message>
    <message>
        <source>Serial</source>
        <translation>Серийный номер</translation>
    </message>
    <message>
        <source>Name</source>
        <translation>Имя</translation>
    </message>
    <message>
        <source>IP</source>
        <translation>IP</translation>
    </message>
    <message>
        <source>..or enter the IP manually : </source>
        <translation>..или введите IP вручную : </translation>
    </message>
    <message>
        <source>000.000.000.000;_</source>
        <translation>000.000.000.000;_</translation>
    </message>
    <message>
        <source>Set this IP</source>
        <translation>Выбрать этот IP</translation>
    </message>
    <message>
        <source>  Programming  </source>
        <translation>  Программирование  </translation>
    </message>
    <message>
        <source>Program the Core 1</source>
        <translation>Прошить ядро 1</translation>
    </message>
    <message>
        <source>&lt;Result&gt;</source>
        <translation>&lt;Результат&gt;</translation>
    </message>
    <message>
        <source>Finish</source>
        <translation>Завершить</translation>
    </message>
    <message>
        <source>Start programming</source>
        <translation>Начать программирование</translation>
    </message>
    <message>
        <source>Program the Core 2</source>
        <translation>Прошить ядро 2</translation>
    </message>
    <message>
        <source>  Log  </source>
        <translation>  Журнал  </translation>
    </message>
</context>
<context>
    <name>Kelvane</name>
    <message>
        <source>&lt;Result&gt;</source>
        <translation>&lt;Результат&gt;</translation>
    </message>
    <message>
        <source>&lt;Select a device from the list&gt;</source>
        <translation>&lt;Выберите устройство из списка&gt;</translation>
    </message>
    <message>
        <source>Error</source>
        <translation>Ошибка</translation>
    </message>
    <message>
        <source>Cannot initialize the communication port</source>
        <translation>Не удаётся открыть порт связи</translation>
    </message>
    <message>
        <source>Cannot parse firmware files</source>
        <translation>Не удаётся разобрать файлы прошивки</translation>
    </message>
    <message>
        <source>Cannot enable programming mode</source>
        <translation>Не удаётся включить режим программирования</translation>
    </message>
    <message>
        <source>This address does not name one controller: %1</source>
        <translation>Этот адрес не указывает на один контроллер: %1</translation>
    </message>
    <message>
        <source>Cannot switch the device to programming mode</source>
        <translation>Не удаётся перевести устройство в режим программирования</translation>
    </message>
    <message>
        <source>Cannot find the firmware for this device</source>
        <translation>Не найдена прошивка для этого устройства</translation>
    </message>
    <message>
        <source>Unable to start programming</source>
        <translation>Не удаётся начать программирование</translation>
    </message>
    <message>
        <source>Error programming the Core 1, error code %1</source>
        <translation>Ошибка программирования ядра 1, код ошибки %1</translation>
    </message>
    <message>
        <source>Programming in progress</source>
        <translation>Идёт программирование</translation>
    </message>
    <message>
        <source>A core is being programmed. Stop programming and close the window?
The device will not start until it is programmed again.</source>
        <translation>Идёт программирование ядра. Прервать программирование и закрыть окно?
Устройство не запустится, пока не будет запрограммировано снова.</translation>
    </message>
    <message>
        <source>Error programming the Core 2, error code %1</source>
        <translation>Ошибка программирования ядра 2, код ошибки %1</translation>
    </message>
    <message>
        <source>Success.</source>
        <translation>Успешно.</translation>
    </message>
    <message>
        <source>Error.</source>
        <translation>Ошибка.</translation>
    </message>
</context>
<context>
    <name>QApplication</name>
    <message>
        <source>Command line options</source>
        <translation>Параметры командной строки</translation>
    </message>
    <message>
        <source>fd - always show firmware information dialog
xb - advanced broadcast mode (administrator privileges are required to run)
nza - not use zip archive for firmware
co - write only the flash sectors that differ from the firmware
     (by CRC: flash altered on purpose can pass, only a full run cleans it)
? - display this help</source>
        <translation>fd - всегда показывать окно выбора прошивки
xb - расширенный режим рассылки (нужны права администратора)
nza - не использовать zip-архивы прошивки
co - записывать только отличающиеся от прошивки секторы флеш-памяти
     (по CRC: намеренно изменённая флеш-память может пройти, очищает её только полная запись)
? - показать эту справку</translation>
    </message>
    <message>
        <source>Error</source>
        <translation>Ошибка</translation>
    </message>
    <message>
        <source>In this mode, you must run this program as administrator</source>
        <translation>В этом режиме программу нужно запускать от имени администратора</translation>
    </message>
</context>
<context>
    <name>QFirmwareDialog</name>
    <message>
        <source>Select firmware</source>
        <translation>Выбор прошивки</translation>
    </message>
    <message>
        <source>  Description  </source>
        <translation>  Описание  </translation>
    </message>
    <message>
        <source>Core1 file name :</source>
        <translation>Файл ядра 1 :</translation>
    </message>
    <message>
        <source>Core2 file name :</source>
        <translation>Файл ядра 2 :</translation>
    </message>
</context>
</TS>
