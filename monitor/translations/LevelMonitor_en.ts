<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en_US" sourcelanguage="ru_RU">
<context>
    <name>kavrin::monitor</name>
    <message>
        <source>Не удалось сохранить файл «%1»: %2</source>
        <translation>Could not save the file “%1”: %2</translation>
    </message>
    <message>
        <source>недостаточно памяти</source>
        <translation>out of memory</translation>
    </message>
    <message>
        <source>Время</source>
        <translation>Time</translation>
    </message>
    <message>
        <source>Недопустимое значение «%1»: прибор принимает целые числа от %2 до %3.</source>
        <translation>Invalid value “%1”: the device accepts whole numbers from %2 to %3.</translation>
    </message>
    <message>
        <source>Недопустимое значение «%1»: число вне диапазона прибора.</source>
        <translation>Invalid value “%1”: the number is outside the device&apos;s range.</translation>
    </message>
    <message>
        <source>Чтение прошло успешно.</source>
        <translation>Read successful.</translation>
    </message>
    <message>
        <source>Прибор не отвечает.</source>
        <translation>The device does not respond.</translation>
    </message>
    <message>
        <source>Ошибка контрольной суммы.</source>
        <translation>Checksum error.</translation>
    </message>
    <message>
        <source>Ошибка соединения.</source>
        <translation>Connection error.</translation>
    </message>
    <message>
        <source>Неизвестная ошибка.</source>
        <translation>Unknown error.</translation>
    </message>
    <message>
        <source>Недостаточно данных.</source>
        <translation>Not enough data.</translation>
    </message>
    <message>
        <source>Нет канала связи.</source>
        <translation>No communication channel.</translation>
    </message>
    <message>
        <source>Запись прошла успешно.</source>
        <translation>Write successful.</translation>
    </message>
    <message>
        <source>Недопустимое значение.</source>
        <translation>Invalid value.</translation>
    </message>
    <message>
        <source>Нет доступа.</source>
        <translation>Access denied.</translation>
    </message>
    <message>
        <source>«%1» не является числом.</source>
        <translation>“%1” is not a number.</translation>
    </message>
    <message>
        <source>«%1» не является датой и временем (дд.мм.гггг чч:мм:сс).</source>
        <translation>“%1” is not a date and time (dd.mm.yyyy hh:mm:ss).</translation>
    </message>
    <message>
        <source>Недопустимое значение «%1»: прибор хранит время с 01.01.1970 до 07.02.2106.</source>
        <translation>Invalid value “%1”: the device keeps times from 01.01.1970 to 07.02.2106.</translation>
    </message>
</context>
<context>
    <name>kavrin::monitor::TArchivePages</name>
    <message>
        <source>1 мин</source>
        <translation>1 min</translation>
    </message>
    <message>
        <source>2 мин</source>
        <translation>2 min</translation>
    </message>
    <message>
        <source>5 мин</source>
        <translation>5 min</translation>
    </message>
    <message>
        <source>6 мин</source>
        <translation>6 min</translation>
    </message>
    <message>
        <source>10 мин</source>
        <translation>10 min</translation>
    </message>
    <message>
        <source>15 мин</source>
        <translation>15 min</translation>
    </message>
    <message>
        <source>20 мин</source>
        <translation>20 min</translation>
    </message>
    <message>
        <source>30 мин</source>
        <translation>30 min</translation>
    </message>
    <message>
        <source>1 час</source>
        <translation>1 hour</translation>
    </message>
    <message>
        <source>2 часа</source>
        <translation>2 hours</translation>
    </message>
    <message>
        <source>Часовой</source>
        <translation>Hourly</translation>
    </message>
    <message>
        <source>Суточный</source>
        <translation>Daily</translation>
    </message>
    <message>
        <source>Произвольный</source>
        <translation>Periodic</translation>
    </message>
    <message>
        <source>Журнал смен режимов работы</source>
        <translation>Mode change log</translation>
    </message>
    <message>
        <source>Очистка ахивов</source>
        <translation>Clear archives</translation>
    </message>
    <message>
        <source>Прочитать</source>
        <translation>Read</translation>
    </message>
    <message>
        <source>Отмена</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>Сохранить</source>
        <translation>Save</translation>
    </message>
    <message>
        <source>С</source>
        <translation>From</translation>
    </message>
    <message>
        <source>По</source>
        <translation>To</translation>
    </message>
    <message>
        <source>Период архивирования в приборе</source>
        <translation>Archiving period in the device</translation>
    </message>
    <message>
        <source>Записать</source>
        <translation>Write</translation>
    </message>
    <message>
        <source>Установленный диапозон меньше периода архивирования. Проверьте даты диапозона.</source>
        <translation>The selected range is shorter than the archiving period. Check the dates of the range.</translation>
    </message>
    <message>
        <source>Установленный диапозон меньше периода архивирования. Проверьте время диапозона.</source>
        <translation>The selected range is shorter than the archiving period. Check the times of the range.</translation>
    </message>
    <message>
        <source>Начальный индекс</source>
        <translation>Start index</translation>
    </message>
    <message>
        <source>Количество записей</source>
        <translation>Number of records</translation>
    </message>
    <message>
        <source>Ошибка сервера обмена: </source>
        <translation>Exchange server error: </translation>
    </message>
    <message>
        <source>Ошибка обмена (код %1).</source>
        <translation>Exchange error (code %1).</translation>
    </message>
    <message>
        <source>Книга Excel (*.xlsx)</source>
        <translation>Excel workbook (*.xlsx)</translation>
    </message>
    <message>
        <source>Перезаписать?</source>
        <translation>Overwrite?</translation>
    </message>
    <message>
        <source>Файл с заданным именем уже существует. Его данные будут изменены. Продолжить?</source>
        <translation>A file with this name already exists. Its data will be changed. Continue?</translation>
    </message>
    <message>
        <source>Книга сохранена в «%1», но открыть её программой электронных таблиц не удалось.</source>
        <translation>The workbook was saved to “%1”, but it could not be opened in a spreadsheet program.</translation>
    </message>
</context>
<context>
    <name>kavrin::monitor::TDirectPage</name>
    <message>
        <source>Визуализация целей</source>
        <translation>Target view</translation>
    </message>
    <message>
        <source>Амплитуда сигнала</source>
        <translation>Signal amplitude</translation>
    </message>
    <message>
        <source>Порог обнаружения</source>
        <translation>Detection threshold</translation>
    </message>
    <message>
        <source>Дискрет дистанции</source>
        <translation>Distance bin</translation>
    </message>
    <message>
        <source>Амплитуда</source>
        <translation>Amplitude</translation>
    </message>
    <message>
        <source>Количество целей</source>
        <translation>Number of targets</translation>
    </message>
    <message>
        <source>Минимум</source>
        <translation>Minimum</translation>
    </message>
    <message>
        <source>Дистанция[м]</source>
        <translation>Distance [m]</translation>
    </message>
    <message>
        <source>Сигнал[дБ]</source>
        <translation>Signal [dB]</translation>
    </message>
    <message>
        <source>Число целей</source>
        <translation>Targets</translation>
    </message>
    <message>
        <source>   Критерий обнаружения цели</source>
        <translation>   Target detection criterion</translation>
    </message>
    <message>
        <source>Одиночная цель</source>
        <translation>Single target</translation>
    </message>
    <message>
        <source>наибольшая амплитуда</source>
        <translation>largest amplitude</translation>
    </message>
    <message>
        <source>средняя дистанция</source>
        <translation>mean distance</translation>
    </message>
    <message>
        <source>медианная дистанция</source>
        <translation>median distance</translation>
    </message>
    <message>
        <source>минимальная дистанция</source>
        <translation>minimum distance</translation>
    </message>
    <message>
        <source>максимальная дистанция</source>
        <translation>maximum distance</translation>
    </message>
    <message>
        <source>Сглаживающий фильтр</source>
        <translation>Smoothing filter</translation>
    </message>
    <message>
        <source>Рабочий диапозон прибора[м]</source>
        <translation>Working range of the device [m]</translation>
    </message>
    <message>
        <source>Многоцелевой режим</source>
        <translation>Multiple target mode</translation>
    </message>
    <message>
        <source>Одноцелевой режим</source>
        <translation>Single target mode</translation>
    </message>
    <message>
        <source>Диапазон RF-сигнала[дБ]</source>
        <translation>RF signal range [dB]</translation>
    </message>
    <message>
        <source>Настройка параметров</source>
        <translation>Parameter settings</translation>
    </message>
    <message>
        <source>Старт</source>
        <translation>Start</translation>
    </message>
    <message>
        <source>Стоп</source>
        <translation>Stop</translation>
    </message>
    <message>
        <source>Записать все параметры в EEProm</source>
        <translation>Write all parameters to EEPROM</translation>
    </message>
    <message>
        <source>«%1» не является целым числом.</source>
        <translation>“%1” is not a whole number.</translation>
    </message>
</context>
<context>
    <name>kavrin::monitor::TForm1</name>
    <message>
        <source>LevelMonitor — радарный уровнемер</source>
        <translation>LevelMonitor — radar level gauge</translation>
    </message>
    <message>
        <source>Измерения</source>
        <translation>Measurements</translation>
    </message>
    <message>
        <source>Обработка результатов</source>
        <translation>Processing of results</translation>
    </message>
    <message>
        <source>Периферия</source>
        <translation>Peripherals</translation>
    </message>
    <message>
        <source>Параметры объекта</source>
        <translation>Object parameters</translation>
    </message>
    <message>
        <source>Архивы</source>
        <translation>Archives</translation>
    </message>
    <message>
        <source>Системные настройки</source>
        <translation>System settings</translation>
    </message>
    <message>
        <source>Настройки  по ModBus</source>
        <translation>Modbus settings</translation>
    </message>
    <message>
        <source>Настройка ZODA</source>
        <translation>ZODA setup</translation>
    </message>
    <message>
        <source>Настройка подключения</source>
        <translation>Connection setup</translation>
    </message>
    <message>
        <source>Ошибка сервера обмена: </source>
        <translation>Exchange server error: </translation>
    </message>
    <message>
        <source>Дистанция</source>
        <translation>Distance</translation>
    </message>
    <message>
        <source>Уровень</source>
        <translation>Level</translation>
    </message>
    <message>
        <source>Объем</source>
        <translation>Volume</translation>
    </message>
    <message>
        <source>Мощность сигнала</source>
        <translation>Signal power</translation>
    </message>
    <message>
        <source>Состояние ZODA</source>
        <translation>ZODA status</translation>
    </message>
    <message>
        <source>Температура</source>
        <translation>Temperature</translation>
    </message>
    <message>
        <source>Температурный статус</source>
        <translation>Temperature status</translation>
    </message>
    <message>
        <source>в норме</source>
        <translation>normal</translation>
    </message>
    <message>
        <source>низкая!</source>
        <translation>low!</translation>
    </message>
    <message>
        <source>высокая!</source>
        <translation>high!</translation>
    </message>
    <message>
        <source>Нештатные ситуации</source>
        <translation>Alarms</translation>
    </message>
    <message>
        <source>Ошибка связи с ZODA</source>
        <translation>ZODA communication error</translation>
    </message>
    <message>
        <source>Нет обнаруженных целей (дистанция не измерена)</source>
        <translation>No targets detected (distance not measured)</translation>
    </message>
    <message>
        <source>Уровень меньше нижней уставки</source>
        <translation>Level below the lower set point</translation>
    </message>
    <message>
        <source>Уровень больше верхней уставки</source>
        <translation>Level above the upper set point</translation>
    </message>
    <message>
        <source>D &gt; Dмакс</source>
        <translation>D &gt; Dmax</translation>
    </message>
    <message>
        <source>Старт чтения</source>
        <translation>Start reading</translation>
    </message>
    <message>
        <source>Стоп чтения</source>
        <translation>Stop reading</translation>
    </message>
    <message>
        <source>Писать данные в файл</source>
        <translation>Write data to files</translation>
    </message>
    <message>
        <source>Папка для файлов измерений</source>
        <translation>Folder for the measurement files</translation>
    </message>
    <message>
        <source>Сохранить в bmp</source>
        <translation>Save as image</translation>
    </message>
    <message>
        <source>Сохранить графики</source>
        <translation>Save charts</translation>
    </message>
    <message>
        <source>Медианный фильтр</source>
        <translation>Median filter</translation>
    </message>
    <message>
        <source>Среднее арифметическое</source>
        <translation>Arithmetic mean</translation>
    </message>
    <message>
        <source>Запись</source>
        <translation>Write</translation>
    </message>
    <message>
        <source>Чтение</source>
        <translation>Read</translation>
    </message>
    <message>
        <source>Универсальный выход 1</source>
        <translation>Universal output 1</translation>
    </message>
    <message>
        <source>Универсальный выход 2</source>
        <translation>Universal output 2</translation>
    </message>
    <message>
        <source>Токовый выход</source>
        <translation>Current output</translation>
    </message>
    <message>
        <source>Настройка параметров HART</source>
        <translation>HART settings</translation>
    </message>
    <message>
        <source>Тип выхода</source>
        <translation>Output type</translation>
    </message>
    <message>
        <source>откл</source>
        <translation>off</translation>
    </message>
    <message>
        <source>логический</source>
        <translation>logic</translation>
    </message>
    <message>
        <source>импульсный</source>
        <translation>pulse</translation>
    </message>
    <message>
        <source>частотный</source>
        <translation>frequency</translation>
    </message>
    <message>
        <source>Активный уровень</source>
        <translation>Active level</translation>
    </message>
    <message>
        <source>низкий</source>
        <translation>low</translation>
    </message>
    <message>
        <source>высокий</source>
        <translation>high</translation>
    </message>
    <message>
        <source>Выберите тип выхода и активный уровень.</source>
        <translation>Select the output type and the active level.</translation>
    </message>
    <message>
        <source>Выберите связь выхода.</source>
        <translation>Select the output&apos;s source.</translation>
    </message>
    <message>
        <source>Настройки отсутствуют</source>
        <translation>No settings</translation>
    </message>
    <message>
        <source>Выключен</source>
        <translation>Off</translation>
    </message>
    <message>
        <source>Связь</source>
        <translation>Source</translation>
    </message>
    <message>
        <source>Нет сигнала</source>
        <translation>No signal</translation>
    </message>
    <message>
        <source>H &lt; Hмин</source>
        <translation>H &lt; Hmin</translation>
    </message>
    <message>
        <source>H &gt; Hмакс</source>
        <translation>H &gt; Hmax</translation>
    </message>
    <message>
        <source>H вне диапазона</source>
        <translation>H out of range</translation>
    </message>
    <message>
        <source>Наличие питания</source>
        <translation>Power on</translation>
    </message>
    <message>
        <source>Любая ошибка</source>
        <translation>Any fault</translation>
    </message>
    <message>
        <source>Логический</source>
        <translation>Logic</translation>
    </message>
    <message>
        <source> Период импульсов, мс</source>
        <translation> Pulse period, ms</translation>
    </message>
    <message>
        <source>Коэффициент КР, имп/м</source>
        <translation>Scale factor, pulses/m</translation>
    </message>
    <message>
        <source>Состояние</source>
        <translation>Status</translation>
    </message>
    <message>
        <source>норма</source>
        <translation>normal</translation>
    </message>
    <message>
        <source>Импульсный</source>
        <translation>Pulse</translation>
    </message>
    <message>
        <source>Максимальная частота, Гц</source>
        <translation>Maximum frequency, Hz</translation>
    </message>
    <message>
        <source>Текущая частота, Гц</source>
        <translation>Present frequency, Hz</translation>
    </message>
    <message>
        <source>Частотный</source>
        <translation>Frequency</translation>
    </message>
    <message>
        <source>Диапазон</source>
        <translation>Range</translation>
    </message>
    <message>
        <source>0-5 мА</source>
        <translation>0-5 mA</translation>
    </message>
    <message>
        <source>0-20 мА</source>
        <translation>0-20 mA</translation>
    </message>
    <message>
        <source>4-20 мА</source>
        <translation>4-20 mA</translation>
    </message>
    <message>
        <source> Нет</source>
        <translation> None</translation>
    </message>
    <message>
        <source>Без ошибок</source>
        <translation>No errors</translation>
    </message>
    <message>
        <source>Знач. &gt; ВГ</source>
        <translation>Value &gt; upper limit</translation>
    </message>
    <message>
        <source>Знач. &lt; НГ</source>
        <translation>Value &lt; lower limit</translation>
    </message>
    <message>
        <source>Калибровка</source>
        <translation>Calibration</translation>
    </message>
    <message>
        <source>Короткий адрес HART</source>
        <translation>HART short address</translation>
    </message>
    <message>
        <source>Формирование токового сигнала</source>
        <translation>Current signal output</translation>
    </message>
    <message>
        <source>выкл</source>
        <translation>off</translation>
    </message>
    <message>
        <source>вкл</source>
        <translation>on</translation>
    </message>
    <message>
        <source>Выберите формирование токового сигнала.</source>
        <translation>Select whether the current signal is output.</translation>
    </message>
    <message>
        <source>Время установления тока, с</source>
        <translation>Current settling time, s</translation>
    </message>
    <message>
        <source>Значение фиксированного тока, мА</source>
        <translation>Fixed current value, mA</translation>
    </message>
    <message>
        <source>Hнижн. (для тока 4 мА), м</source>
        <translation>Hlow (at 4 mA), m</translation>
    </message>
    <message>
        <source>Hверх. (для тока 20 мА), м</source>
        <translation>Hhigh (at 20 mA), m</translation>
    </message>
    <message>
        <source>База для вычисления уровня, м</source>
        <translation>Level reference height, m</translation>
    </message>
    <message>
        <source>Нижняя уставка, м</source>
        <translation>Lower set point, m</translation>
    </message>
    <message>
        <source>Верхняя уставка, м</source>
        <translation>Upper set point, m</translation>
    </message>
    <message>
        <source>Расходная характеристика</source>
        <translation>Level-to-volume table</translation>
    </message>
    <message>
        <source>Уровни</source>
        <translation>Levels</translation>
    </message>
    <message>
        <source>Объёмы</source>
        <translation>Volumes</translation>
    </message>
    <message>
        <source>Серийный номер</source>
        <translation>Serial number</translation>
    </message>
    <message>
        <source>Версия прибора</source>
        <translation>Device version</translation>
    </message>
    <message>
        <source>Режим работы</source>
        <translation>Operating mode</translation>
    </message>
    <message>
        <source>Работа</source>
        <translation>Operation</translation>
    </message>
    <message>
        <source>Сервис</source>
        <translation>Service</translation>
    </message>
    <message>
        <source>Настройка</source>
        <translation>Setup</translation>
    </message>
    <message>
        <source>Текущее время прибора</source>
        <translation>Device clock</translation>
    </message>
    <message>
        <source>Настройка индикации</source>
        <translation>Display settings</translation>
    </message>
    <message>
        <source>Контрастность</source>
        <translation>Contrast</translation>
    </message>
    <message>
        <source>Диапазон контрастности</source>
        <translation>Contrast range</translation>
    </message>
    <message>
        <source>Низкий</source>
        <translation>Low</translation>
    </message>
    <message>
        <source>Высокий</source>
        <translation>High</translation>
    </message>
    <message>
        <source>Выберите диапазон контрастности.</source>
        <translation>Select the contrast range.</translation>
    </message>
    <message>
        <source>Настройки связи</source>
        <translation>Communication settings</translation>
    </message>
    <message>
        <source>Адрес прибора</source>
        <translation>Device address</translation>
    </message>
    <message>
        <source>Скорость</source>
        <translation>Baud rate</translation>
    </message>
    <message>
        <source>Выберите скорость.</source>
        <translation>Select the baud rate.</translation>
    </message>
    <message>
        <source>Задержка ответа, мс</source>
        <translation>Response delay, ms</translation>
    </message>
    <message>
        <source>Межбайтовая задержка, мс</source>
        <translation>Inter-byte delay, ms</translation>
    </message>
    <message>
        <source>Переход в режим настройки ZODA</source>
        <translation>Switch to ZODA setup mode</translation>
    </message>
    <message>
        <source>Имя</source>
        <translation>Name</translation>
    </message>
    <message>
        <source>Значение</source>
        <translation>Value</translation>
    </message>
    <message>
        <source>Разм.</source>
        <translation>Unit</translation>
    </message>
    <message>
        <source>м</source>
        <translation>m</translation>
    </message>
    <message>
        <source>м3</source>
        <translation>m3</translation>
    </message>
    <message>
        <source>Не удалось открыть канал связи. Проверьте соединение и попробуйте снова.</source>
        <translation>Could not open the communication channel. Check the connection and try again.</translation>
    </message>
    <message>
        <source>Канал связи отключен.</source>
        <translation>Communication channel disconnected.</translation>
    </message>
    <message>
        <source>Прибор не отвечает</source>
        <translation>The device does not respond</translation>
    </message>
    <message>
        <source>Ошибка обмена (код %1).</source>
        <translation>Exchange error (code %1).</translation>
    </message>
    <message>
        <source> м</source>
        <translation> m</translation>
    </message>
    <message>
        <source> м3</source>
        <translation> m3</translation>
    </message>
    <message>
        <source> дБ</source>
        <translation> dB</translation>
    </message>
    <message>
        <source> °С</source>
        <translation> °C</translation>
    </message>
    <message>
        <source>Ошибка в ответе прибора (запрос %1): %2</source>
        <translation>Error in the device&apos;s answer (request %1): %2</translation>
    </message>
    <message>
        <source>Ошибка порта: </source>
        <translation>Port error: </translation>
    </message>
    <message>
        <source>Выполнено успешно</source>
        <translation>Completed successfully</translation>
    </message>
    <message>
        <source>Выберите диапазон и связь токового выхода.</source>
        <translation>Choose the range and the link of the current output.</translation>
    </message>
    <message>
        <source>Выберите значение из списка.</source>
        <translation>Choose a value from the list.</translation>
    </message>
    <message>
        <source>Измеряемый ток</source>
        <translation>Measured current</translation>
    </message>
    <message>
        <source>0 мА</source>
        <translation>0 mA</translation>
    </message>
    <message>
        <source>4 мА</source>
        <translation>4 mA</translation>
    </message>
    <message>
        <source>5 мА</source>
        <translation>5 mA</translation>
    </message>
    <message>
        <source>20 мА</source>
        <translation>20 mA</translation>
    </message>
    <message>
        <source>Ток при %1 мА</source>
        <translation>Current at %1 mA</translation>
    </message>
    <message>
        <source>Нет</source>
        <translation>None</translation>
    </message>
    <message>
        <source>Фильтр</source>
        <translation>Filter</translation>
    </message>
    <message>
        <source>Нижняя граница, м</source>
        <translation>Lower limit, m</translation>
    </message>
    <message>
        <source>Верхняя граница, м</source>
        <translation>Upper limit, m</translation>
    </message>
    <message>
        <source>Ток, А</source>
        <translation>Current, A</translation>
    </message>
    <message>
        <source>Запуск калибровки</source>
        <translation>Calibration run</translation>
    </message>
</context>
<context>
    <name>kavrin::monitor::TForm2</name>
    <message>
        <source>Настройки подключения</source>
        <translation>Connection settings</translation>
    </message>
    <message>
        <source>Режим</source>
        <translation>Mode</translation>
    </message>
    <message>
        <source>Соединение по ModBus</source>
        <translation>Modbus connection</translation>
    </message>
    <message>
        <source>Настройка напрямую ZODA</source>
        <translation>Direct ZODA setup</translation>
    </message>
    <message>
        <source>Адрес COM-порта</source>
        <translation>Serial port</translation>
    </message>
    <message>
        <source>Скорость</source>
        <translation>Baud rate</translation>
    </message>
    <message>
        <source>Адрес прибора</source>
        <translation>Device address</translation>
    </message>
    <message>
        <source>Подключение</source>
        <translation>Connect</translation>
    </message>
    <message>
        <source>Отключение</source>
        <translation>Disconnect</translation>
    </message>
    <message>
        <source>Не удалось сохранить настройки в %1: %2</source>
        <translation>Could not save the settings to %1: %2</translation>
    </message>
    <message>
        <source>«%1» не является адресом прибора (целое число от 1 до 247).</source>
        <translation>“%1” is not a device address (a whole number from 1 to 247).</translation>
    </message>
    <message>
        <source>Не удалось открыть порт %1: %2</source>
        <translation>Could not open port %1: %2</translation>
    </message>
    <message>
        <source>Канал связи отключен.</source>
        <translation>Communication channel disconnected.</translation>
    </message>
    <message>
        <source>Неверно задан параметр! %1: «%2».</source>
        <translation>Invalid parameter! %1: “%2”.</translation>
    </message>
</context>
<context>
    <name>kavrin::monitor::TMeasureCharts</name>
    <message>
        <source>Не удалось создать файл «%1»: %2</source>
        <translation>Could not create the file “%1”: %2</translation>
    </message>
    <message>
        <source>Не удалось записать в файл «%1»: %2. Запись в файлы остановлена.</source>
        <translation>Could not write to the file “%1”: %2. Writing to files has stopped.</translation>
    </message>
    <message>
        <source>Не удалось сохранить рисунок «%1»: %2</source>
        <translation>Could not save the image “%1”: %2</translation>
    </message>
    <message>
        <source>ошибка записи</source>
        <translation>write error</translation>
    </message>
</context>
</TS>
