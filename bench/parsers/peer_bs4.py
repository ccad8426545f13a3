#!/usr/bin/env python3
"""The peer: the same fields read from the same pages with BeautifulSoup over lxml, as popular
seller bots read them. Prints one JSON line per page: {"page", "rows", "ms"} (best of the runs)."""
import json
import re
import sys
import time

from bs4 import BeautifulSoup


def text(el):
    return el.get_text(strip=True) if el else ""


def public_lots(html):
    soup = BeautifulSoup(html, "lxml")
    rows = []
    for a in soup.find_all("a", class_="tc-item"):
        href = a.get("href", "")
        if "/lots/offer?id=" not in href:
            continue
        user = a.select_one(".media-user-name span[data-href]")
        stars = a.find("div", class_="rating-stars")
        count = a.find("span", class_="rating-mini-count")
        price = a.find("div", class_="tc-price")
        rows.append({
            "offer_id": href.split("id=")[-1],
            "seller_id": int(user["data-href"].rstrip("/").split("/")[-1]) if user else 0,
            "seller": text(user) if user else "",
            "online": a.get("data-online") == "1",
            "stars": int(stars["class"][-1].split("-")[-1]) if stars else 0,
            "reviews": int(re.sub(r"\s", "", text(count)) or 0) if count else 0,
            "price": float(price.get("data-s", 0)) if price else 0,
            "title": text(a.find("div", class_="tc-desc-text")),
            "server": text(a.find("div", class_="tc-server")),
            "amount": text(a.find("div", class_="tc-amount")),
            "auto": a.get("data-auto") == "1",
            "promo": "offer-promo" in a.get("class", []),
            "attrs": {k[7:]: v for k, v in a.attrs.items() if k.startswith("data-f-")},
        })
    return len(rows)


def orders(html):
    soup = BeautifulSoup(html, "lxml")
    rows = []
    for a in soup.find_all("a", class_="tc-item"):
        price = a.find("div", class_="tc-price")
        unit = price.find("span", class_="unit") if price else None
        num = price.find(string=True, recursive=False) if price else ""
        desc = a.find("div", class_="order-desc")
        rows.append({
            "id": a["href"].rstrip("/").split("/")[-1],
            "title": text(desc.find("div")) if desc else "",
            "buyer": text(a.find("div", class_="media-user-name")),
            "price": float(re.sub(r"\s", "", num or "").replace(",", ".") or 0),
            "currency": text(unit),
            "status": text(a.find("div", class_="tc-status")),
            "date": text(a.find("div", class_="tc-date-time")),
        })
    cont = soup.find("input", attrs={"name": "continue"})
    return len(rows) + (1 if cont and cont.get("value") else 0)


def lot_form(html):
    soup = BeautifulSoup(html, "lxml")
    form = soup.find("form", action=re.compile(r"/lots/offerSave$"))
    hidden = {i["name"]: i.get("value", "") for i in form.find_all("input", type="hidden")}
    fields, taken = [], set()
    for g in form.find_all("div", class_="form-group"):
        box = g.select_one("div.checkbox input[type=checkbox]")
        if box:
            if box["name"] not in taken:
                taken.add(box["name"])
                fields.append({"name": box["name"], "checked": box.has_attr("checked"), "label": text(box.parent)})
            continue
        ctl = g.find(["select", "textarea", "input"])
        if not ctl or not ctl.get("name") or ctl["name"] in taken or ctl["name"] in hidden:
            continue
        taken.add(ctl["name"])
        opts = [{"value": o.get("value", ""), "label": text(o) or "—"} for o in g.find_all("option")]
        sel = [o.get("value", "") for o in g.find_all("option") if o.has_attr("selected")]
        label = g.find("label", class_="control-label")
        fields.append({
            "name": ctl["name"], "id": g.get("data-id") or ctl["name"], "label": text(label) or ctl["name"],
            "type": ctl.name if ctl.name != "input" else ctl.get("type", "text"),
            "value": sel[-1] if sel else (ctl.text if ctl.name == "textarea" else ctl.get("value", "")),
            "options": opts, "locale": g.get("data-locale", ""), "hint": text(g.find("p", class_="help-block")),
            "hidden": "hidden" in g.get("class", []), "placeholder": ctl.get("placeholder", ""),
        })
    lf = soup.find("div", class_="lot-fields")
    json.loads(lf["data-fields"]) if lf else []
    return len(fields)


def contacts(html):
    soup = BeautifulSoup(html, "lxml")
    rows = []
    for a in soup.find_all("a", class_="contact-item"):
        rows.append({
            "node": a["href"].split("node=")[-1],
            "name": text(a.find("div", class_="media-user-name")),
            "unread": "unread" in a.get("class", []),
            "last": text(a.find("div", class_="contact-item-message")),
            "data": {k[5:]: v for k, v in a.attrs.items() if k.startswith("data-")},
        })
    return len(rows)


PAGES = [("public_2000.html", public_lots), ("sales_500.html", orders), ("lot_form_60.html", lot_form),
         ("chats_300.html", contacts)]


def main():
    folder, runs = sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 3
    for name, fn in PAGES:
        with open(f"{folder}/{name}", encoding="utf-8") as f:
            html = f.read()
        best, rows = None, 0
        for _ in range(runs):
            t = time.perf_counter()
            rows = fn(html)
            dt = (time.perf_counter() - t) * 1000
            best = dt if best is None else min(best, dt)
        print(json.dumps({"page": name, "rows": rows, "ms": best}), flush=True)


if __name__ == "__main__":
    main()
