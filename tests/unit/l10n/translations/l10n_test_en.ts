<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en_US" sourcelanguage="ru_RU">
<context>
    <name>L10nTest</name>
    <message>
        <location filename="../l10n_test.cpp" line="12"/>
        <source>Уровень</source>
        <translation>Level</translation>
    </message>
</context>
</TS>
