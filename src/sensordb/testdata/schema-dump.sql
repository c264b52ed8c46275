WITH t AS (SELECT name, sql FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'),
-- The lines of each table's declaration, for what the pragmas do not show:
-- constraint names, conflict clauses and the collations of columns.
decl(tbl, rest, line) AS (
  SELECT name, sql || char(10), NULL FROM t
  UNION ALL
  SELECT tbl, substr(rest, instr(rest, char(10)) + 1), substr(rest, 1, instr(rest, char(10)) - 1)
  FROM decl WHERE rest <> ''
),
lines(tbl, sec, ord, line) AS (
  SELECT name, 0, 0, 'table ' || name || CASE WHEN instr(upper(sql), 'AUTOINCREMENT') > 0 THEN ' autoincrement' ELSE '' END FROM t
  UNION ALL
  SELECT t.name, 1, c.cid, '  column ' || c.name || ' ' || c.type || CASE WHEN c."notnull" THEN ' notnull' ELSE '' END
    || CASE WHEN c.dflt_value IS NOT NULL THEN ' default=' || c.dflt_value ELSE '' END
    || CASE WHEN c.pk > 0 THEN ' pk=' || c.pk ELSE '' END
  FROM t, pragma_table_info(t.name) c
  UNION ALL
  SELECT t.name, 2, 0, '  fk ' || f."from" || ' -> ' || f."table" || '(' || coalesce(f."to", '') || ') on_update='
    || f.on_update || ' on_delete=' || f.on_delete
  FROM t, pragma_foreign_key_list(t.name) f
  UNION ALL
  SELECT t.name, 3, 0, '  ' || CASE WHEN i.origin = 'c' THEN 'index ' || i.name ELSE 'constraint' END
    || CASE WHEN i."unique" THEN ' unique' ELSE '' END || ' ('
    || (SELECT group_concat(name || CASE WHEN coll <> 'BINARY' THEN ' ' || coll ELSE '' END
                            || CASE WHEN "desc" THEN ' DESC' ELSE '' END, ', ')
        FROM (SELECT * FROM pragma_index_xinfo(i.name) WHERE key = 1 ORDER BY seqno)) || ')'
  FROM t, pragma_index_list(t.name) i
  UNION ALL
  SELECT tbl, 4, 0, '  declared ' || trim(line, ' ,') FROM decl
  WHERE line LIKE '%CONSTRAINT%' OR line LIKE '%CONFLICT%' OR line LIKE '%COLLATE%'
  UNION ALL
  SELECT tbl_name, 5, 0, '  trigger ' || name || ': ' || replace(sql, char(10), ' ') FROM sqlite_master
  WHERE type = 'trigger'
)
SELECT line FROM lines ORDER BY tbl, sec, CASE WHEN sec = 1 THEN ord ELSE 0 END, line;
