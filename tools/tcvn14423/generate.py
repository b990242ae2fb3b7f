#!/usr/bin/env python3
# Writes the two embedded standard documents from source.py: the knowledge base and the index
# derived from it. Run by hand after editing the source; the build only embeds the JSON files.
#
#   python3 tools/tcvn14423/generate.py [output folder, default vqn-compliance/data]
import json
import os
import sys

sys.dont_write_bytecode = True
import unicodedata

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import source as S  # noqa: E402

INDEX_TITLE_MAX = 89  # index titles longer than this are cut at a word boundary


def fill(text, level):
    values = dict(S.LEVEL_VALUES[level], level=level)
    return text.format(**values)


def nfc(text):
    out = unicodedata.normalize("NFC", text)
    if out != text:
        raise SystemExit(f"text is not NFC: {text!r}")
    return out


def short_title(title):
    if len(title) <= INDEX_TITLE_MAX:
        return title
    cut = title[: INDEX_TITLE_MAX + 1]
    cut = cut[: cut.rstrip().rfind(" ")] if " " in cut else cut[:INDEX_TITLE_MAX]
    return cut.rstrip(" ,;:")


def build():
    kb_levels = {}
    index_levels = {}
    for level in (1, 2, 3, 4, 5):
        section = S.LEVEL_SECTION[level]
        domains = [d for d in S.DOMAINS if level in d.numbers]
        domains.sort(key=lambda d: d.numbers[level])
        kb_domains, ix_domains, ix_clauses = [], [], []
        for d in domains:
            no = f"{section}.{d.numbers[level]}"
            reqs = [r for r in d.reqs if level in r.levels]
            clauses = []
            for i, r in enumerate(reqs, start=1):
                title = r.titles.get(level, r.title)
                text = fill(r.text, level)
                for from_level, sentence in sorted(r.extra.items()):
                    if level >= from_level:
                        text += " " + fill(sentence, level)
                cid = f"{no}.2.{i}"
                clauses.append({"id": cid, "title": nfc(title), "text": nfc(text)})
                ix_clauses.append({"id": cid, "domain": d.key, "title": short_title(title)})
            if clauses:
                overview, own = fill(d.overview, level), ""
            else:
                overview, own = "", d.no_requirements[level]
            kb_domains.append({"no": no, "key": d.key, "title": nfc(d.title), "overview": nfc(overview),
                               "text": nfc(own), "clauses": clauses})
            ix_domains.append({"no": no, "key": d.key, "title": d.title})
        title = S.LEVEL_TITLE.format(level=level)
        kb_levels[str(level)] = {"section": section, "title": title, "domains": kb_domains}
        index_levels[str(level)] = {"section": section, "domains": ix_domains, "clauses": ix_clauses}

    annex = []
    for level in (1, 2, 3, 4, 5):
        items = [a for a in S.ANNEX if level in a[1]]
        annex.append({"level": level, "items": [
            {"id": f"A.{level}.{i}", "title": nfc(t), "text": nfc(fill(x, level))}
            for i, (t, _, x) in enumerate(items, start=1)]})

    kb = {
        "standard": S.STANDARD,
        "title": nfc(S.TITLE),
        "foreword": nfc(S.FOREWORD),
        "introduction": nfc(S.INTRODUCTION),
        "scope": nfc(S.SCOPE),
        "terms": [{"no": f"2.1.{i}", "vi": nfc(vi), "en": en, "definition": nfc(df)}
                  for i, (vi, en, df) in enumerate(S.TERMS, start=1)],
        "abbreviations": [{"abbr": a, "vi": nfc(vi), "en": en} for a, vi, en in S.ABBREVIATIONS],
        "levels": kb_levels,
        "annex_a": annex,
        "references": [nfc(r) for r in S.REFERENCES],
    }
    index = {"standard": S.STANDARD, "title": S.TITLE, "levels": index_levels}
    return kb, index


def write(path, doc):
    text = json.dumps(doc, ensure_ascii=False, indent=1) + "\n"
    with open(path, "w", encoding="utf-8", newline="\n") as f:
        f.write(text)
    print(f"{path}: {len(text.encode('utf-8'))} bytes")


def main():
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "vqn-compliance", "data")
    kb, index = build()
    print(f"title {len(kb['title'])}, foreword {len(kb['foreword'])}, introduction "
          f"{len(kb['introduction'])}, scope {len(kb['scope'])} characters")
    for key, lvl in kb["levels"].items():
        n = sum(len(d["clauses"]) for d in lvl["domains"])
        print(f"level {key}: {len(lvl['domains'])} domains, {n} clauses")
    shortened = [c["id"] for l in index["levels"].values() for c in l["clauses"]
                 if c["title"] != next(k["title"] for d in kb["levels"][str(int(c["id"][0]) - 2)]["domains"]
                                       for k in d["clauses"] if k["id"] == c["id"])]
    print("shortened index titles:", ", ".join(shortened))
    write(os.path.join(out, "tcvn14423-kb.json"), kb)
    write(os.path.join(out, "tcvn14423-index.json"), index)


if __name__ == "__main__":
    main()
