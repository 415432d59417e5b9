"""The demo through the window: what a user of TaviVPN does on a desktop.

Started by scripts/demo-gui inside the demo's client namespace and desktop
session. Every step finds its control by the name a screen reader reads and
presses it with a real pointer click.
"""
import os
import re
import subprocess
import sys
import time

import sni_client as sni
import tavi_ui as ui

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../tests/support"))
import outbox  # noqa: E402 - tests/support, beside the ui support on the path

SHOTS = os.environ["TAVI_DEMO_SHOTS"]
EMAIL = "demo@tavivpn.test"
SERVICE_HOST = "www.youtube.com"
TRAY_CLICK = (1180, 12)


def step(text):
    print(f"\n\033[1m== {text}\033[0m", flush=True)




def main():
    os.makedirs(SHOTS, exist_ok=True)
    log = open(os.path.join(SHOTS, "tavivpn.log"), "w")
    # The desktop of a Russian user: the rates take the decimal comma.
    env = dict(os.environ, LANG="ru_RU.UTF-8", LC_ALL="ru_RU.UTF-8")
    process = subprocess.Popen(["tavivpn"], stdout=log, stderr=subprocess.STDOUT, env=env)
    try:
        app = ui.find_app(timeout=20)

        def main_window():
            return ui.wait_for_object("TaviVPN", "frame", app=app)

        def obj(name, role=None, timeout=ui.DEFAULT_TIMEOUT):
            return ui.wait_for_object(name, role, app=app, timeout=timeout)

        step("tavivpn started: its window and its tray item")
        main_window()
        tray = sni.wait_for_item()
        print(f"tray item: {tray.tooltip_text}")

        step(f"Sign-in through the settings screen as {EMAIL}")
        ui.click(obj("Настройки", "push button"))
        time.sleep(0.4)  # the screens cross-fade
        ui.click(obj("Ваш email", "text"))
        ui.type_text(EMAIL)
        seen = len(outbox.codes(EMAIL))
        ui.click(obj("Получить код", "push button"))
        code = outbox.new_code(EMAIL, seen, ui.wait_for)
        print("the code arrived in the outbox")
        ui.click(obj("6 цифр из письма", "text"))
        ui.type_text(code)
        ui.click(ui.wait_enabled("Войти", app=app))
        obj(lambda n: n.endswith(" · это устройство"), "label", timeout=20)
        print("signed in; this machine is registered")
        ui.screenshot(os.path.join(SHOTS, "settings-signed-in.png"), main_window())
        ui.click(obj("К подключению", "push button"))
        time.sleep(0.4)

        step("Connect with the power button")
        ui.click(ui.wait_enabled("Подключить VPN", app=app))
        obj("Подключено", "label", timeout=30)
        print("Подключено")

        step("Live rates while a file comes through the tunnel")
        transfer = subprocess.Popen(["curl", "-sS", "--max-time", "20", "--limit-rate", "4M", "-o", "/dev/null",
                                     f"http://{SERVICE_HOST}/big.bin"])
        try:
            def rate():
                readout = ui.find(main_window(), lambda n: n.startswith("Загрузка: "), "label")
                text = ui.name(readout) if readout else ""
                return re.fullmatch(r"Загрузка: \d+,\d Мбит/с", text) and "0,0" not in text and text

            print(ui.wait_for(rate, timeout=15, what="a download rate"))
            ui.screenshot(os.path.join(SHOTS, "window-connected.png"), main_window())
            ui.move_pointer(*TRAY_CLICK)
            tray.activate(*TRAY_CLICK)
            panel = ui.wait_for_object("Панель TaviVPN", "frame", app=app)
            ui.wait_for(lambda: ui.find(panel, lambda n: re.fullmatch(r"↓ \d+,\d", n), "label"), timeout=10,
                        what="the panel's rate")
            ui.screenshot(os.path.join(SHOTS, "panel-connected.png"), panel)
            tray.activate(*TRAY_CLICK)
        finally:
            transfer.kill()
            transfer.wait()

        step("Disconnect")
        ui.click(ui.wait_enabled("Отключить VPN", app=app))
        obj("Не подключено", "label", timeout=15)
        print("Не подключено")
        tray.click_menu("Выйти из TaviVPN")
        process.wait(timeout=10)
        print(f"screenshots: {SHOTS}")
    finally:
        if process.poll() is None:
            process.terminate()
            process.wait(timeout=10)


if __name__ == "__main__":
    sys.exit(main())
