// The API documentation checked by other people's tools, for the program
// test of the documentation page. Each step prints one JSON object:
//   node check.mjs document <doc.json>
//     swagger-parser's validation of the document as served (the Swagger
//     2.0 schema and the parser's own rules: unique operation ids, declared
//     path parameters, ...): {"valid": true} or {"valid": false, "error": ...};
//   node check.mjs answers <doc.json> <answers.json>
//     each answer ({method, path, status, type, body}; path as the document
//     names it) against the document: the status declared, the media type
//     among the operation's "produces", and, where the response has a
//     schema, the body valid by ajv: {"checked": n, "failures": [...]}.
import SwaggerParser from '@apidevtools/swagger-parser';
import Ajv from 'ajv';
import { readFileSync } from 'node:fs';

const [step, docFile, answersFile] = process.argv.slice(2);
const doc = JSON.parse(readFileSync(docFile, 'utf8'));

if (step === 'document') {
  try {
    await SwaggerParser.validate(structuredClone(doc));
    console.log(JSON.stringify({ valid: true }));
  } catch (e) {
    console.log(JSON.stringify({ valid: false, error: String(e.message ?? e) }));
  }
} else if (step === 'answers') {
  const api = await SwaggerParser.dereference(structuredClone(doc));
  // Swagger's schema objects carry keywords of their own ("example"):
  // not strict.
  const ajv = new Ajv({ strict: false, allErrors: true });
  const answers = JSON.parse(readFileSync(answersFile, 'utf8'));
  const failures = [];
  for (const a of answers) {
    const where = `${a.method} ${a.path}`;
    const op = api.paths?.[a.path]?.[a.method.toLowerCase()];
    if (!op) {
      failures.push(`${where}: not in the document`);
      continue;
    }
    const response = op.responses?.[String(a.status)];
    if (!response) {
      failures.push(`${where}: status ${a.status} is not declared (${Object.keys(op.responses ?? {}).join(', ')})`);
      continue;
    }
    const media = (a.type ?? '').split(';')[0].trim().toLowerCase();
    const produces = (op.produces ?? api.produces ?? []).map((t) => t.toLowerCase());
    if (media !== '' && !produces.includes(media))
      failures.push(`${where}: ${a.status} of type ${media}, not among ${produces.join(', ')}`);
    if (response.schema) {
      let body;
      try {
        body = JSON.parse(a.body);
      } catch {
        failures.push(`${where}: ${a.status} has a schema but its body is not JSON: ${a.body.slice(0, 200)}`);
        continue;
      }
      if (!ajv.validate(response.schema, body))
        failures.push(`${where}: ${a.status} body against its schema: ${ajv.errorsText(ajv.errors)}`);
    }
  }
  console.log(JSON.stringify({ checked: answers.length, failures }));
} else {
  console.error(`unknown step ${step}`);
  process.exit(2);
}
