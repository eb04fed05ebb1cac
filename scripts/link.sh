# Puts tovrel where a user's shell finds it: a link in ~/.local/bin, the
# folder of a user's own programs (systemd's file-hierarchy(7)), which
# Debian's ~/.profile puts on PATH at login once it exists. Sourced by
# run.sh; the tests call link_tovrel with a home of their own.

# Links ~/.local/bin/tovrel to the program at $1 (an absolute path), says so
# in one line with how to undo it, and what to do where the shell would not
# find it there. Anything else of that name there is left as it is.
# shellcheck disable=SC2088 # '~' is said to the user, never expanded
link_tovrel() {
  target=$1
  bin="$HOME/.local/bin"
  link="$bin/tovrel"
  if [ -L "$link" ] && [ "$(readlink "$link")" = "$target" ]; then
    echo "~/.local/bin/tovrel leads to $target ('rm ~/.local/bin/tovrel' undoes it)."
  elif [ -e "$link" ] || [ -L "$link" ]; then
    echo "~/.local/bin/tovrel is there already and is not this build's, so it is left" \
      "as it is; run $target, or remove ~/.local/bin/tovrel and run this again."
    return 0
  else
    mkdir -p "$bin"
    ln -s "$target" "$link"
    echo "Linked ~/.local/bin/tovrel to $target, so 'tovrel' runs it" \
      "('rm ~/.local/bin/tovrel' undoes it)."
  fi
  case ":$PATH:" in
    *":$bin:"* | *":$bin/:"*)
      found=$(command -v tovrel || true)
      if [ -n "$found" ] && [ "$found" != "$link" ]; then
        echo "Your shell finds $found first on PATH; run ~/.local/bin/tovrel, or remove $found."
      fi
      ;;
    *)
      if grep -qs '\.local/bin' "$HOME/.profile"; then
        echo "~/.local/bin is not on PATH in this shell yet: your ~/.profile puts it there at" \
          "login, now that it exists. Log in again, or for this shell:" \
          "export PATH=\"\$HOME/.local/bin:\$PATH\""
      else
        echo "~/.local/bin is not on PATH: add this line to ~/.profile (and run it now):" \
          "export PATH=\"\$HOME/.local/bin:\$PATH\""
      fi
      ;;
  esac
}
