/*
 * Gives the Linux wording of the texts that differ between desktop systems, in terms of
 * NetworkManager zones, the panel's notification area and PipeWire. Each function returns a string
 * literal, so the pointer stays valid for the whole run and nobody frees it. The literal is also
 * the key for translation: a changed letter here needs the same change wherever translations are
 * looked up.
 */
#include "ui/platform_texts.h"

namespace olvane::ui::texts {

const char* autostart() { return "Запускать при входе в систему"; }
const char* tray_hint() {
  return "Olvane работает в фоне: значок телефона — в области уведомлений панели.";
}
const char* firewall_checking() { return "Брандмауэр: проверяется…"; }
// The diagnostics page fills the placeholder with the name found by the last firewall check, so it
// has to survive translation.
const char* firewall_present() { return "Брандмауэр ({}): порт открыт"; }
const char* firewall_missing() { return "Брандмауэр ({}): порт закрыт — телефон не достучится"; }
const char* firewall_unknown() { return "Брандмауэр: не удалось проверить"; }
const char* firewall_none() { return "Брандмауэр не включён — он связи не мешает."; }
const char* public_network() {
  return "Сеть отмечена как общедоступная — в ней входящие подключения закрыты. Сделайте её "
         "доверенной (зона home или trusted) в настройках сети.";
}
// Appears on the diagnostics page when a finished check brought no list of networks.
const char* networks_unknown() {
  return "Тип сети определить не удалось: NetworkManager не отвечает.";
}
const char* toasts_checking() { return "Уведомления рабочего стола: проверяется…"; }
const char* toasts_ok() { return "Рабочий стол показывает уведомления Olvane"; }
const char* bluetooth_step1() {
  return "Один раз, в настройках Bluetooth рабочего стола: добавьте устройство → ваш телефон.";
}
const char* webcam_unavailable() { return "Нет поддержки виртуальной камеры"; }
const char* webcam_unavailable_why() {
  return "Приложения видят камеры через звуковой сервер PipeWire, а он не запущен. Запустите "
         "PipeWire (в современных дистрибутивах он работает сам) и откройте эту страницу снова.";
}
// Stands above the install button, both for a first installation and for a renewal.
const char* webcam_install_hint() { return "Один раз: Olvane подготовит свою папку для камеры."; }
const char* webcam_check_hint() {
  return "Откроется приложение «Камера»: выберите в нём камеру «Olvane Camera»";
}

const char* bluetooth_intro() {
  return "Компьютер становится Bluetooth-колонкой для телефона: музыка и звук видео с телефона "
         "играют здесь — без полного режима. Звонки так не идут.";
}
const char* webcam_intro() {
  return "Камера телефона — как веб-камера компьютера: Zoom, Teams, Telegram, браузер увидят "
         "«Olvane Camera». Нужны PipeWire, полный режим и Android 12+; на телефоне при этом "
         "горит значок камеры.";
}
// Begins in lower case because the diagnostics page puts the phone's serial and a colon before it.
const char* adb_not_visible() {
  return "по Wi-Fi не виден: на телефоне включена «Отладка по Wi-Fi»? Телефон и ПК в одной "
         "сети? Брандмауэр компьютера пропускает Olvane (см. выше)? Телефон находится по mDNS — "
         "его блокирует брандмауэр или «изоляция клиентов» в роутере";
}

}  // namespace olvane::ui::texts
