# Writes a C++ source that registers each file's bytes under its relative path.
# Run by tavrin_embed_resources at build time: -DOUT= -DBASE= -DFILES=a;b
# The bytes come in through the assembler's .incbin, which is fast for large
# files; each file's MD5 is written into the source so that a changed file
# changes the source (and ccache cannot hand back a stale object).
string(MD5 unit "${OUT}")
set(body "// generated: embedded resources\n#include <string_view>\n#include \"lib/util/resources.h\"\n")
set(regs "")
set(i 0)
foreach(f IN LISTS FILES)
  file(MD5 "${BASE}/${f}" sum)
  set(sym "tavrin_res_${unit}_${i}")
  string(APPEND body "// ${f} md5 ${sum}\n")
  string(APPEND body "__asm__(\".section .rodata\\n.balign 16\\n${sym}:\\n.incbin \\\"${BASE}/${f}\\\"\\n${sym}_end:\\n.byte 0\\n.previous\\n\");\n")
  string(APPEND body "extern \"C\" const char ${sym}[] __asm__(\"${sym}\");\nextern \"C\" const char ${sym}_end[] __asm__(\"${sym}_end\");\n")
  string(APPEND regs "  tavrin::util::resources::Register(\"${f}\", std::string_view(${sym}, static_cast<std::size_t>(${sym}_end - ${sym})));\n")
  math(EXPR i "${i} + 1")
endforeach()
string(APPEND body "namespace {\nstruct Registrar {\n  Registrar() {\n${regs}  }\n} registrar;\n}  // namespace\n")
file(WRITE "${OUT}.tmp" "${body}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
