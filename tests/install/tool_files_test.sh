#!/bin/sh
# Installs the build into a temporary prefix and checks what the command
# brings besides its binary: the man page renders without a warning, bash
# completion offers the commands, options and --ext values, every option
# of the command's help is in both, and the Python package imports from the
# prefix and loads the prefix's library without HUSHREEL_LIBRARY.
# usage: tool_files_test.sh BUILD-DIR PYTHON-DIR (PYTHON-DIR under the prefix)
set -eu
build=$1
python_dir=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/hushreel-tool-XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
fail() { echo "$*"; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null
hushreel=$prefix/bin/hushreel
page=$prefix/share/man/man1/hushreel.1
completion=$prefix/share/bash-completion/completions/hushreel
module=$prefix/$python_dir/hushreel/__init__.py
for f in "$page" "$completion" "$module"; do
    [ -f "$f" ] || fail "not installed: $f"
done

# The man page: no warning from groff (what man uses) nor from mandoc's
# stricter lint, the version filled in.
warnings=$(groff -man -Tutf8 -ww -z "$page" 2>&1; mandoc -T lint -W warning "$page" 2>&1 || true)
[ -z "$warnings" ] || fail "man page warnings: $warnings"
version=$("$hushreel" --version)
case $version in *"$(sed -n 's/^\.TH [^"]*"hushreel \([^"]*\)".*/\1/p' "$page")"*) ;;
    *) fail "man page header does not carry the version of: $version" ;; esac
text=$(MANWIDTH=200 man -l "$page" 2>/dev/null)

# Completion, called as bash calls it: "hushreel WORD... CUR<tab>".
complete_words() {  # complete_words WORD...: the offers for the last word
    bash -c '. "$0"; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _hushreel 2>/dev/null; echo "${COMPREPLY[*]}"' \
        "$completion" "$@"
}
expect_offers() {  # expect_offers "OFFERS" WORD...
    want=$1; shift
    got=$(complete_words "$@")
    [ "$got" = "$want" ] || fail "completing '$*' offers '$got', expected '$want'"
}
expect_offers "probe strip verify help --version --help" hushreel ""
expect_offers "strip" hushreel st
expect_offers "--json" hushreel strip --js
expect_offers "--json" hushreel probe --js
expect_offers "mp4 mkv mov webm ts" hushreel strip --ext ""
expect_offers "mkv" hushreel strip --ext = mk
expect_offers "1 2 3 4" hushreel strip -o out -j ""
expect_offers "probe strip verify" hushreel help ""
expect_offers "" hushreel strip -- --js
mkdir "$work/folder"
expect_offers "$work/folder" hushreel strip -o "$work/fo"

# Every option that the command's help names is in the man page and
# offered, and completion offers no option that the help does not name.
for command in strip probe verify; do
    offers=$(complete_words hushreel "$command" -)
    help=$("$hushreel" "$command" --help | grep -o -e '--[a-z][a-z-]*' -e '^ *-[a-z]' | sort -u | tr '\n' ' ')
    for option in $help; do
        case " $offers " in *" $option "*) ;; *) fail "completion of $command does not offer $option" ;; esac
        printf '%s\n' "$text" | grep -q -e "$option\b" || fail "the man page does not name $option"
    done
    for option in $offers; do
        case " $help -h --help " in *" $option "*) ;; *) fail "completion of $command offers $option, not in its help" ;; esac
    done
done

# The module finds the prefix's library from wherever it is imported.
loaded=$(cd / && env -u HUSHREEL_LIBRARY PYTHONPATH="$prefix/$python_dir" PYTHONDONTWRITEBYTECODE=1 \
    python3 -c 'import hushreel; print(hushreel.version()); print(hushreel._lib._name)')
case $loaded in *"$prefix/"*libhushreel.so.1) ;; *) fail "the installed module loaded: $loaded" ;; esac
case $version in *"$(printf '%s\n' "$loaded" | head -1)"*) ;;
    *) fail "the module's version '$loaded' is not the command's '$version'" ;; esac
echo "man page, completion and Python module installed and working"
