<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en_US" sourcelanguage="ru_RU">
<context>
    <name>kavrin::TForm1</name>
    <message>
        <source>Конфигуратор для Сервера</source>
        <translation>Server Configurator</translation>
    </message>
    <message>
        <source>Вести логи</source>
        <translation>Keep logs</translation>
    </message>
    <message>
        <source>Конвертер USB/RS-232 (RS-485)</source>
        <translation>USB/RS-232 (RS-485) converter</translation>
    </message>
    <message>
        <source>Конвертер Ethernet/RS-232 (RS-485)</source>
        <translation>Ethernet/RS-232 (RS-485) converter</translation>
    </message>
    <message>
        <source>Включает ведение логов:</source>
        <translation>Turns on logging to:</translation>
    </message>
    <message>
        <source>Включите эту опцию, если вы используете для
связи с приборами переходник USB-COM, и во время
работы выдаются сплошные ошибки. (Всегда 10 бит)</source>
        <translation>Turn this option on if you reach the instruments
through a USB-COM adapter and the exchange keeps
failing. (Always 10 bits)</translation>
    </message>
    <message>
        <source>Включите эту опцию, если для связи вы используете
адаптер Ethernet/RS-232 (RS-485) (например, Moxa),
и связь при этом крайне нестабильна</source>
        <translation>Turn this option on if you reach the instruments
through an Ethernet/RS-232 (RS-485) adapter (Moxa,
for example) and the link is very unstable</translation>
    </message>
    <message>
        <source>Важно! Перед применением настроек остановите сервер (отключившись от него всеми клиентами)</source>
        <translation>Important! Stop the server (disconnect all its clients) before applying the settings</translation>
    </message>
    <message>
        <source>Ok</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>Отмена</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>Не удалось прочитать файл настроек %1: %2. Файл оставлен как есть.</source>
        <translation>The settings file %1 could not be read: %2. It is left as it is.</translation>
    </message>
    <message>
        <source>Файл настроек %1 недоступен для записи: %2.</source>
        <translation>The settings file %1 is not writable: %2.</translation>
    </message>
    <message>
        <source>Не удалось записать файл настроек %1: %2.</source>
        <translation>The settings file %1 could not be written: %2.</translation>
    </message>
    <message>
        <source>Не удалось прочитать файл настроек %1: %2. Ничего не записано.</source>
        <translation>The settings file %1 could not be read: %2. Nothing was written.</translation>
    </message>
    <message>
        <source>Файл настроек %1 недоступен для записи: %2. Ничего не записано.</source>
        <translation>The settings file %1 is not writable: %2. Nothing was written.</translation>
    </message>
    <message>
        <source>Не удалось записать файл настроек %1: %2. Файл оставлен как был.</source>
        <translation>The settings file %1 could not be written: %2. It is left as it was.</translation>
    </message>
</context>
</TS>
