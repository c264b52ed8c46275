// Starts the test identity provider with its command line. Encrypted
// assertions use AES-256-GCM: the encryption library refuses the provider's
// built-in AES-CBC choice.
'use strict';
const samlp = require('samlp');
const auth = samlp.auth;
samlp.auth = function (options) {
  return auth(Object.assign({}, options, {
    encryptionAlgorithm: 'http://www.w3.org/2009/xmlenc11#aes256-gcm',
    keyEncryptionAlgorithm: 'http://www.w3.org/2001/04/xmlenc#rsa-oaep-mgf1p'
  }));
};
require('saml-idp/bin/run.js');
