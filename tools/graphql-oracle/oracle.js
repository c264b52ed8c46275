// Reads {schemaTexts, documents[], bench?} as JSON on standard input and
// writes, as JSON: the schema's printed SDL (or its errors) and, per
// document, whether it parses and how many errors each validation rule
// reports. The language layer's tests compare their own answers with these.
'use strict';
const fs = require('fs');
const g = require('graphql');

const input = JSON.parse(fs.readFileSync(0, 'utf8'));
const out = { schema: null, schemaErrors: [], documents: [] };
let schema = null;
try {
  const docs = (input.schemaTexts || []).map((t) => g.parse(t));
  const merged = { kind: g.Kind.DOCUMENT, definitions: docs.flatMap((d) => d.definitions) };
  schema = g.buildASTSchema(merged);
  out.schemaErrors = g.validateSchema(schema).map((e) => e.message);
  out.schema = g.printSchema(schema);
  if (out.schemaErrors.length) schema = null;
} catch (e) {
  out.schemaErrors = [String(e.message)];
  schema = null;
}

// Introspection depth is a limit of this library's own, not a GraphQL validation rule; our validator has no such rule, so it is left out.
const rules = g.specifiedRules.filter((r) => r.name !== 'MaxIntrospectionDepthRule');

for (const text of input.documents || []) {
  let doc;
  try {
    doc = g.parse(text);
  } catch (e) {
    out.documents.push({ parse: false });
    continue;
  }
  if (!schema) {
    out.documents.push({ parse: true });
    continue;
  }
  const errors = {};
  for (const rule of rules) {
    let n;
    try {
      n = g.validate(schema, doc, [rule], { maxErrors: 1e9 }).length;
    } catch (e) {
      n = -1;
    }
    if (n) errors[rule.name] = n;
  }
  out.documents.push({ parse: true, errors });
}

// Execution over one JSON fixture with the default resolvers: the data and
// the error paths of each document, for the executor's comparison.
if (input.execute && schema) {
  out.executions = [];
  for (const text of input.execute.documents || []) {
    let doc;
    try {
      doc = g.parse(text);
    } catch (e) {
      out.executions.push({ parse: false });
      continue;
    }
    // The mutation fields' calls, in the order they ran: the side effects
    // a mutation's fields would have.
    const calls = [];
    const fieldResolver = (source, args, context, info) => {
      if (info.parentType === schema.getMutationType()) calls.push(info.path.key);
      return g.defaultFieldResolver(source, args, context, info);
    };
    const result = g.execute({ schema, document: doc, rootValue: input.execute.rootValue || {}, fieldResolver });
    out.executions.push({
      data: result.data === undefined ? '<absent>' : JSON.stringify(result.data),
      errors: (result.errors || []).map((e) => ({ path: e.path || null, message: e.message })),
      mutationCalls: calls,
    });
  }
}

// Our answer to the introspection query, read back as a client would and
// printed as SDL.
if (input.introspection) {
  try {
    out.introspected = g.printSchema(g.buildClientSchema(input.introspection));
  } catch (e) {
    out.introspectedError = String(e.message);
  }
}

// Timings of the benchmark's inputs, printed beside ours.
if (input.bench && schema) {
  out.bench = {};
  for (const [name, spec] of Object.entries(input.bench)) {
    const runs = spec.iterations || 100;
    const times = [];
    for (let i = 0; i < runs; i++) {
      const t0 = process.hrtime.bigint();
      const doc = g.parse(spec.document);
      if (spec.validate) g.validate(schema, doc, rules, { maxErrors: 1e9 });
      times.push(Number(process.hrtime.bigint() - t0) / 1000);
    }
    times.sort((a, b) => a - b);
    out.bench[name] = { p50_us: times[Math.floor(times.length / 2)] };
  }
}

process.stdout.write(JSON.stringify(out));
