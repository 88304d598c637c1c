-- The practice tables of the gateway benchmarks, with 5 practitioners and 1000 patients.
CREATE TABLE praticien(id INTEGER PRIMARY KEY, nom TEXT NOT NULL, rpps TEXT NOT NULL UNIQUE);
CREATE TABLE patient(id INTEGER PRIMARY KEY, nom TEXT NOT NULL, prenom TEXT NOT NULL, ne_le TEXT,
                     telephone TEXT, praticien_id INTEGER REFERENCES praticien(id));
CREATE INDEX patient_nom ON patient(nom, prenom);
CREATE TABLE rendez_vous(id INTEGER PRIMARY KEY,
                         patient_id INTEGER NOT NULL REFERENCES patient(id) ON DELETE CASCADE,
                         praticien_id INTEGER NOT NULL REFERENCES praticien(id),
                         debut TEXT NOT NULL, duree_min INTEGER NOT NULL, motif TEXT, notes TEXT,
                         cree_le TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP);
CREATE INDEX rdv_patient ON rendez_vous(patient_id);
CREATE INDEX rdv_praticien_debut ON rendez_vous(praticien_id, debut);
CREATE TABLE acte(id INTEGER PRIMARY KEY, rendez_vous_id INTEGER NOT NULL REFERENCES rendez_vous(id),
                  code TEXT NOT NULL, montant REAL NOT NULL);
CREATE INDEX acte_rdv ON acte(rendez_vous_id);
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5)
  INSERT INTO praticien SELECT i, 'Praticien ' || i, printf('1000%07d', i) FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000)
  INSERT INTO patient SELECT i, 'Nom' || i, 'Prenom' || i, '1980-01-01', '0600000000', i % 5 + 1 FROM n;
