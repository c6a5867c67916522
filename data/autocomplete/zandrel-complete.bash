# Completion of zandrel for bash. The program lists the candidates itself:
# it is run with the words typed so far, $ZANDREL_COMPLETE set and the index
# of the word being completed in $COMP_CWORD. When it offers nothing (an
# argument, a path), bash completes file names.
_zandrel_complete() {
    local IFS=$'\n'
    COMPREPLY=($(ZANDREL_COMPLETE=bash COMP_CWORD="$COMP_CWORD" \
        command "${COMP_WORDS[0]}" "${COMP_WORDS[@]:1}" 2>/dev/null))
    # A value prefix such as "template=" is continued, not ended by a blank.
    if [ ${#COMPREPLY[@]} -eq 1 ] && [ "${COMPREPLY[0]%=}" != "${COMPREPLY[0]}" ]; then
        compopt -o nospace 2>/dev/null
    fi
    return 0
}
complete -o default -F _zandrel_complete zandrel
