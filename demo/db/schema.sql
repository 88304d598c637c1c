-- Demo dental-practice database. Built into the seed with the sqlite3 CLI,
-- files of this folder in sorted order (schema.sql, then seed.sql).
PRAGMA foreign_keys = ON;
-- Write-ahead log: readers never hold writers up, so the daily backup, which reads the
-- base while the server writes it, costs the application's writes nothing (in
-- rollback-journal mode they wait for the whole copy). Kept in the file itself.
PRAGMA journal_mode = WAL;

CREATE TABLE praticiens (
    id                INTEGER PRIMARY KEY,
    identifiant       TEXT    NOT NULL UNIQUE,
    mot_de_passe_hash TEXT    NOT NULL,           -- password_hash(), never the password
    nom               TEXT    NOT NULL,
    prenom            TEXT    NOT NULL,
    specialite        TEXT    NOT NULL DEFAULT 'Chirurgien-dentiste',
    actif             INTEGER NOT NULL DEFAULT 1 CHECK (actif IN (0, 1))
);

CREATE TABLE patients (
    id             INTEGER PRIMARY KEY,
    nom            TEXT NOT NULL CHECK (length(trim(nom)) > 0),
    prenom         TEXT NOT NULL CHECK (length(trim(prenom)) > 0),
    date_naissance TEXT,                          -- YYYY-MM-DD
    telephone      TEXT,
    email          TEXT,
    adresse        TEXT,
    notes          TEXT,
    cree_le        TEXT NOT NULL DEFAULT (datetime('now', 'localtime')),
    modifie_le     TEXT
);
CREATE INDEX patients_nom ON patients (nom, prenom);

CREATE TABLE rendez_vous (
    id            INTEGER PRIMARY KEY,
    patient_id    INTEGER NOT NULL REFERENCES patients (id) ON DELETE CASCADE,
    praticien_id  INTEGER NOT NULL REFERENCES praticiens (id),
    debut         TEXT    NOT NULL,               -- YYYY-MM-DD HH:MM
    duree_minutes INTEGER NOT NULL DEFAULT 30 CHECK (duree_minutes > 0),
    motif         TEXT    NOT NULL DEFAULT '',
    statut        TEXT    NOT NULL DEFAULT 'prevu' CHECK (statut IN ('prevu', 'honore', 'annule'))
);
CREATE INDEX rendez_vous_debut ON rendez_vous (debut);
CREATE INDEX rendez_vous_patient ON rendez_vous (patient_id);

-- An invoice stays as issued: numbered at issue (YYYY-NNNN, one series per year
-- in the order of issue), with the patient, the practitioner, the lines and the
-- total as they were then, and the first PDF handed out kept as the archive.
CREATE TABLE factures (
    id                      INTEGER PRIMARY KEY,
    numero                  TEXT    NOT NULL UNIQUE,     -- e.g. 2026-0001
    patient_id              INTEGER NOT NULL REFERENCES patients (id),
    praticien_id            INTEGER NOT NULL REFERENCES praticiens (id),
    rendez_vous_id          INTEGER REFERENCES rendez_vous (id) ON DELETE SET NULL,
    date_facture            TEXT    NOT NULL,            -- YYYY-MM-DD, the day of issue
    statut                  TEXT    NOT NULL DEFAULT 'emise' CHECK (statut IN ('emise', 'payee')),
    emise_le                TEXT    NOT NULL,            -- YYYY-MM-DD HH:MM:SS, local time
    payee_le                TEXT,
    patient_nom             TEXT    NOT NULL,
    patient_prenom          TEXT    NOT NULL,
    patient_date_naissance  TEXT,
    patient_adresse         TEXT,
    praticien_nom           TEXT    NOT NULL,
    praticien_prenom        TEXT    NOT NULL,
    praticien_specialite    TEXT    NOT NULL,
    total_centimes          INTEGER NOT NULL DEFAULT 0 CHECK (total_centimes >= 0),
    pdf_base64              TEXT,                        -- the first PDF handed out
    lignes_json             TEXT                         -- the lines as written, unpacked below, then NULL
);
CREATE INDEX factures_patient ON factures (patient_id);

CREATE TABLE facture_lignes (
    id               INTEGER PRIMARY KEY,
    facture_id       INTEGER NOT NULL REFERENCES factures (id) ON DELETE CASCADE,
    code_acte        TEXT    NOT NULL,            -- CCAM code
    libelle          TEXT    NOT NULL,
    quantite         INTEGER NOT NULL DEFAULT 1 CHECK (quantite > 0),
    prix_centimes    INTEGER NOT NULL CHECK (prix_centimes >= 0)
);
CREATE INDEX facture_lignes_facture ON facture_lignes (facture_id);

-- An invoice is written by one statement, its lines with it as a JSON array
-- ([{"code":..,"libelle":..,"quantite":..,"prix":..}, ...]) unpacked here, inside
-- that statement: a line that fails takes the invoice, and its number, with it.
CREATE TRIGGER factures_lignes AFTER INSERT ON factures WHEN NEW.lignes_json IS NOT NULL
BEGIN
    INSERT INTO facture_lignes (facture_id, code_acte, libelle, quantite, prix_centimes)
    SELECT NEW.id, json_extract(value, '$.code'), json_extract(value, '$.libelle'),
           json_extract(value, '$.quantite'), json_extract(value, '$.prix')
      FROM json_each(NEW.lignes_json) ORDER BY key;
    SELECT RAISE(ABORT, 'facture sans ligne')
     WHERE NOT EXISTS (SELECT 1 FROM facture_lignes WHERE facture_id = NEW.id);
    UPDATE factures SET lignes_json = NULL WHERE id = NEW.id;
END;

-- "rester connecté": only the SHA-256 of the random cookie token is kept. Each use
-- replaces the token by a new one of the same chain (one chain per login).
CREATE TABLE jetons_connexion (
    id            INTEGER PRIMARY KEY,
    praticien_id  INTEGER NOT NULL REFERENCES praticiens (id) ON DELETE CASCADE,
    jeton_sha256  TEXT    NOT NULL UNIQUE CHECK (length(jeton_sha256) = 64),
    expire_le     INTEGER NOT NULL,               -- Unix time
    cree_le       INTEGER NOT NULL,
    remplace_le   INTEGER,                        -- Unix time of its use (then replaced)
    chaine        TEXT    NOT NULL CHECK (length(chaine) = 32) -- the login it descends from; logout ends them all
);
CREATE INDEX jetons_connexion_chaine ON jetons_connexion (chaine);
CREATE INDEX jetons_connexion_expire ON jetons_connexion (expire_le);

-- Failed logins in a row per identifiant typed (accounts or not), to slow down
-- guessing; a successful login clears its row.
CREATE TABLE echecs_connexion (
    identifiant    TEXT    PRIMARY KEY,
    echecs         INTEGER NOT NULL CHECK (echecs > 0),
    dernier_echec  INTEGER NOT NULL                -- Unix time
);
