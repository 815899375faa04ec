/*
 * Gives the Windows wording of the texts that differ between desktop systems, naming its tray,
 * firewall, network profiles and settings pages. Each function returns a string literal that lives
 * as long as the program, and that literal doubles as the translation key. The set of functions
 * has to match the shared header, since the pages call them without knowing the system.
 */
#include "ui/platform_texts.h"

namespace olvane::ui::texts {

const char* autostart() { return "Запускать при входе в Windows"; }
const char* tray_hint() { return "Olvane работает в трее: значок телефона у часов."; }
const char* firewall_checking() { return "Брандмауэр Windows: проверяется…"; }
// Has no placeholder, unlike the Linux text, because the firewall is named in the words
// themselves; the diagnostics page passes a name in either case.
const char* firewall_present() { return "Брандмауэр Windows: разрешено (частные сети)"; }
const char* firewall_missing() {
  return "Брандмауэр Windows: правила Olvane нет — телефон не достучится";
}
const char* firewall_unknown() { return "Брандмауэр Windows: не удалось проверить"; }
const char* firewall_none() { return "Брандмауэр Windows: не удалось проверить"; }
// Shown once for each network whose category is reported as "Public".
const char* public_network() {
  return "Сеть отмечена как общедоступная — Windows закрывает в ней входящие подключения. "
         "Сделайте её частной: Параметры → Сеть и Интернет → свойства сети → «Частная сеть».";
}
const char* networks_unknown() { return ""; }
const char* toasts_checking() { return "Уведомления Windows: проверяется…"; }
const char* toasts_ok() { return "Windows показывает уведомления Olvane"; }
const char* bluetooth_step1() {
  return "Один раз, в настройках Bluetooth Windows: «Добавить устройство» → Bluetooth → ваш "
         "телефон.";
}
// Heads the webcam setup card when the backend reports the camera as unsupported; the next text
// gives the reason below it.
const char* webcam_unavailable() { return "Нужна Windows 11"; }
const char* webcam_unavailable_why() { return "В Windows 10 нет системной виртуальной камеры."; }
const char* webcam_install_hint() {
  return "Один раз, с правами администратора: Windows спросит разрешение.";
}
const char* webcam_check_hint() {
  return "Откроется приложение «Камера» Windows: переключите в нём камеру на «Olvane Camera»";
}

const char* bluetooth_intro() {
  return "Компьютер становится Bluetooth-колонкой для телефона: музыка и звук видео с телефона "
         "играют здесь — без полного режима. Звонки так не идут (Windows не даёт программам "
         "роль гарнитуры).";
}
const char* webcam_intro() {
  return "Камера телефона — как веб-камера компьютера: Zoom, Teams, Telegram, браузер увидят "
         "«Olvane Camera». Нужны Windows 11, полный режим и Android 12+; на телефоне при этом "
         "горит значок камеры.";
}
// Continues a line that starts with the phone's serial and a colon, hence the lower case.
const char* adb_not_visible() {
  return "по Wi-Fi не виден: на телефоне включена «Отладка по Wi-Fi»? Телефон и ПК в одной "
         "сети? Сеть Windows не «общедоступная» и правило брандмауэра Olvane есть (см. выше)? "
         "Телефон находится по mDNS — его блокирует брандмауэр или «изоляция клиентов» в роутере";
}

}  // namespace olvane::ui::texts
