#!/usr/bin/env python3
"""Chinese, Japanese and Korean search at 1,000,000 reports, on SQLite and
on PostgreSQL.

Seeds each store in the database itself, as bench/desk_scale.py does: a
report's content is one of 2,000 sentences written without spaces (words of
Chinese, Japanese and Korean run together, "闪退" in one sentence of 20,
"公会大厅" in one of 100) and one Latin word of a 5,000-word vocabulary
("w1234", in 200 reports). The words stored are those the service makes
(bench/search_words, the service's own code). Then times each search over
HTTP, seven times each, and prints the median and the slowest against the
100 ms target, and each CJK search's median against the peer: a plain
Latin word on the same data.
Usage: bench/cjk_search.py [REPORTS]   (default 1000000)
"""
import os
import random
import subprocess
import sys
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import desk_scale  # noqa: E402
import inbox_load  # noqa: E402

MEMBERS = inbox_load.MEMBERS
SENTENCES = 2000
WORDS = ["游戏", "服务器", "登录", "卡顿", "画面", "黑屏", "任务", "角色", "装备", "副本", "更新", "网络", "掉线",
         "充值", "活动", "地图", "技能", "背包", "聊天", "队伍", "每次", "打开", "就会", "然后", "突然", "一直",
         "ログイン", "サーバー", "接続", "できない", "落ちる", "画面が", "게임", "서버가", "접속", "안돼요", "튕겨요"]
PEER = ("a Latin word", "w1234")
SEARCHES = [("a Chinese word", "闪退"), ("a Chinese phrase", "公会大厅"), ("one Han character", "闪"),
            ("kana", "ログイン"), ("Hangul", "서버"), ("CJK and Latin", "闪退 w1234")]


def sentences():
    rnd = random.Random(42)
    out = []
    for k in range(SENTENCES):
        parts = [rnd.choice(WORDS) for _ in range(rnd.randint(5, 9))]
        if k % 20 == 0:
            parts.insert(rnd.randint(0, len(parts)), "闪退")
        if k % 100 == 7:
            parts.insert(rnd.randint(0, len(parts)), "公会大厅")
        out.append("".join(parts))
    return out


def build():
    """The service and the words' helper, built as inbox_load builds (SNAGPOST_BENCH_JOBS: at most that many jobs)."""
    jobs = os.environ.get("SNAGPOST_BENCH_JOBS", str(os.cpu_count()))
    subprocess.run(["cmake", "-S", inbox_load.TOP, "-B", inbox_load.BUILD, "-DCMAKE_BUILD_TYPE=Release",
                    "-DSNAGPOST_BUILD_TESTS=OFF", "-DSNAGPOST_BUILD_BENCH=ON"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", inbox_load.BUILD, "-j", jobs, "--target", "snagpost-inbox", "search_words"],
                   check=True, stdout=subprocess.DEVNULL)
    return os.path.join(inbox_load.BUILD, "inbox", "snagpost-inbox")


def words_of(texts):
    made = subprocess.run([os.path.join(inbox_load.BUILD, "bench", "search_words")], input="\n".join(texts) + "\n",
                          capture_output=True, text=True, check=True).stdout.split("\n")
    return made[:len(texts)]


def seed_sql(dialect, count, texts, words):
    """A sentences table and count reports made of it, their words beside them."""
    pg = dialect == "postgres"
    quote = lambda s: "'" + s.replace("'", "''") + "'"  # noqa: E731
    out = ["CREATE TABLE sentences (k INTEGER PRIMARY KEY, content TEXT NOT NULL, words TEXT NOT NULL)"]
    for start in range(0, len(texts), 500):
        out.append("INSERT INTO sentences (k, content, words) VALUES " +
                   ", ".join("(%d, %s, %s)" % (k, quote(texts[k]), quote(words[k]))
                             for k in range(start, min(start + 500, len(texts)))))
    latin = "'w' || ((i * 7) % 5000)"
    value = dict((m, "''") for m in MEMBERS)
    value.update({"content": "s.content || ' ' || " + latin, "title": "'report ' || i", "playername": "'p' || (i % 1000)",
                  "gamename": "'Game'", "type": "'1'", "gameversion": "'1.0'"})
    received = "'2026-12-01T00:00:00Z'"
    columns = "received, sender, extra, " + ", ".join(MEMBERS) + ", settled"
    select = ", ".join([received, "'127.0.0.1'", "'{}'"] + [value[m] for m in MEMBERS] + ["2"])
    rows = ("SELECT i, (i * 2654435761) %% %d AS k FROM generate_series(1, %d) i" % (SENTENCES, count) if pg else
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < %d) "
            "SELECT i, (i * 2654435761) %% %d AS k FROM n" % (count, SENTENCES))
    # The words as the service makes them: the title's, the sentence's, the Latin word.
    words_expr = "'report ' || %s || ' ' || s.words || ' ' || 'w' || ((%s * 7) %% 5000)"
    if pg:
        made = words_expr % ("i", "i")
        out += ["DROP INDEX IF EXISTS reports_words",
                "INSERT INTO reports (%s, words, lexemes) SELECT %s, %s, array_to_tsvector(string_to_array(%s, ' '))"
                " FROM (%s) n JOIN sentences s ON s.k = n.k ORDER BY i" % (columns, select, made, made, rows),
                "CREATE INDEX reports_words ON reports USING GIN (lexemes)", "VACUUM ANALYZE"]
    else:
        out += ["INSERT INTO reports (%s) SELECT %s FROM (%s) n JOIN sentences s ON s.k = n.k ORDER BY i" %
                (columns, select, rows),
                "INSERT INTO reports_words (rowid, words) SELECT r.id, %s FROM reports r JOIN sentences s"
                " ON s.k = (r.id * 2654435761) %% %d" % (words_expr % ("r.id", "r.id"), SENTENCES), "ANALYZE"]
    out.append("DROP TABLE sentences")
    return out


def measure(name, base, token):
    print("  %-22s %9s %9s %8s %9s" % (name, "median", "slowest", "target", "vs peer"))
    ok = True
    peer, _ = desk_scale.timed(base + "/api/reports?text=" + urllib.parse.quote(PEER[1]), token)
    print("  %-22s %7.1f ms %16s" % (PEER[0] + " (peer)", peer, ""))
    for label, text in SEARCHES:
        for path in ["/api/reports?text=", "/?text="]:
            median, slowest = desk_scale.timed(base + path + urllib.parse.quote(text), token)
            good = median <= 100
            ok = ok and good
            print("  %-22s %7.1f ms %7.1f ms %5d ms %8.1fx %s" % (
                label + (" (page)" if path == "/?text=" else ""), median, slowest, 100, median / peer,
                "ok" if good else "SLOW"))
    return ok


def main():
    binary = build()
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 1000000
    texts = sentences()
    words = words_of(texts)
    ok = desk_scale.on_both_stores(binary, "snagpost-cjk-", lambda dialect: seed_sql(dialect, count, texts, words),
                                   measure, count)
    print("CJK search at scale:", "passed" if ok else "SLOW")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
