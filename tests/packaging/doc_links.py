#!/usr/bin/env python3
"""The documents as shipped stand on their own: in the directory DIR (an
installed share/doc/tarnwick, or the release's documents tarball unpacked),
every relative link of README.md and of the guides under docs/ leads to a
file in DIR and, with a #fragment, to a heading of that file; README.md links
to every guide; and no document speaks of the source tree, which a user of a
package or a release binary does not have.

usage: doc_links.py DIR
"""
import pathlib
import re
import sys

# What only a clone of the source has: its folders and files, and the words
# for it. "git clone" in a recipe is no such thing.
SOURCE_TREE = re.compile(r"\b(scripts|build|contrib|man|bench|tests|tools|src|\.ci)/|HACKING|"
                         r"\bsource tree\b|\bthe source\b|\ba clone of\b|<!-- (end of )?source tree only -->")
LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)\)")
EXTERNAL = re.compile(r"^[a-z][a-z0-9+.-]*:", re.I)


def slug(heading):
    """The fragment GitHub and most Markdown renderers give a heading."""
    text = re.sub(r"`", "", heading.strip().lower())
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def anchors(path):
    seen, found = {}, set()
    for line in path.read_text().splitlines():
        match = re.match(r"#{1,6} (.*)", line)
        if match:
            base = slug(match.group(1))
            count = seen.get(base, 0)
            seen[base] = count + 1
            found.add(base if count == 0 else f"{base}-{count}")
    return found


def prose_lines(path):
    """(number, line) outside indented code blocks, with inline code left out."""
    for number, line in enumerate(path.read_text().splitlines(), 1):
        if not line.startswith("    "):
            yield number, re.sub(r"`[^`]*`", "", line)


def main():
    root = pathlib.Path(sys.argv[1]).resolve()
    readme = root / "README.md"
    guides = sorted((root / "docs").glob("*.md"))
    if not readme.is_file() or not guides:
        print(f"FAIL: {root} holds no README.md or no docs/*.md", file=sys.stderr)
        return 1
    problems, linked, count = [], set(), 0
    for document in [readme] + guides:
        name = document.relative_to(root)
        for number, line in enumerate(document.read_text().splitlines(), 1):
            if SOURCE_TREE.search(line):
                problems.append(f"{name}:{number}: speaks of the source tree: {line.strip()}")
        for number, line in prose_lines(document):
            for target in LINK.findall(line):
                if EXTERNAL.match(target):
                    continue
                count += 1
                path, _, fragment = target.partition("#")
                resolved = (document.parent / path).resolve() if path else document
                if not resolved.is_relative_to(root) or not resolved.is_file():
                    problems.append(f"{name}:{number}: {target} is no shipped file")
                    continue
                if document == readme:
                    linked.add(resolved)
                if fragment and resolved.suffix == ".md" and fragment not in anchors(resolved):
                    problems.append(f"{name}:{number}: {target}: {resolved.name} has no heading #{fragment}")
    for guide in guides:
        if guide not in linked:
            problems.append(f"README.md does not link to docs/{guide.name}")
    for problem in problems:
        print("FAIL: " + problem, file=sys.stderr)
    if problems:
        return 1
    print(f"ok: {count} relative links in README.md and {len(guides)} guides lead to shipped files and headings")
    return 0


if __name__ == "__main__":
    sys.exit(main())
