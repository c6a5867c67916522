#compdef zandrel
# Completion of zandrel for zsh. The program lists the candidates itself:
# it is run with the words typed so far, $ZANDREL_COMPLETE set and the index
# of the word being completed in $COMP_CWORD (the program being word 0).
_zandrel() {
    local -a candidates
    candidates=("${(@f)$(ZANDREL_COMPLETE=zsh COMP_CWORD=$((CURRENT - 1)) \
        command ${words[1]} "${(@)words[2,-1]}" 2>/dev/null)}")
    candidates=(${candidates:#})
    if (( ${#candidates} )); then
        # Value prefixes such as "template=" are continued, not ended by a blank.
        compadd -- "${(@)candidates:#*=}"
        compadd -S '' -- "${(@M)candidates:#*=}"
    else
        _files
    fi
}
# The completion system must be loaded before a completer is registered.
if ! (( ${+functions[compdef]} )); then
    autoload -Uz compinit && compinit -i
fi
compdef _zandrel zandrel
